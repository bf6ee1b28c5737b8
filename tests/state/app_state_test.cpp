/*
 * Checks what creating the application state leaves in memory and on disk, and how it fails. Each
 * test works in a temporary folder of its own, and those that look at the lease also control
 * USERPROFILE, since the lease folder is derived from it. The fixture installs the tunnel identity
 * before any state is created, an order the digest check in the first test relies on.
 */
#include "src/state/app_state.hpp"

#include <gtest/gtest.h>

#include "src/core/tun_identity.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli {
namespace {

using zorl::test::ScopedEnv;
using zorl::test::TempDir;

class AppStateTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { tun_identity::install(); }
};

TEST_F(AppStateTest, FreshStateAndItsFolders) {
    TempDir dir;
    // A leftover file is planted under staging, so the later check proves that creation removes a
    // folder that has content.
    const auto data = dir.path() / L"data";
    (void)dir.write("data/staging/old-candidate.json", "{}");
    ScopedEnv home(L"USERPROFILE", (dir.path() / L"home").wstring());
    auto state = AppState::create(data, "com.example.zorl", data / L"runtime" / L"sing-box.exe");
    ASSERT_TRUE(state) << state.error().message();
    auto& s = **state;
    EXPECT_TRUE(std::filesystem::is_directory(data / L"profiles"));
    EXPECT_FALSE(std::filesystem::exists(data / L"staging"));
    EXPECT_FALSE(s.quitting);
    // Taking the lock without waiting shows that a new state starts with no operation holding it.
    EXPECT_TRUE(s.op_lock.try_acquire());
    EXPECT_EQ(s.connection->snapshot(), ConnectionSnapshot{});
    EXPECT_FALSE(s.settings.value().auto_connect);
    // The identity was installed first, so the manager copied its digests.
    EXPECT_EQ(s.connection->expected_kernel_digest(), zorl_tun::identity::require().singbox_sha256);
    // The lease lives in USERPROFILE\.zorl-cli, which is not created here.
    EXPECT_EQ(s.connection->lease()->lease_dir, dir.path() / L"home" / L".zorl-cli");
    EXPECT_EQ(s.connection->lease()->guard_dir, dir.path() / L"home" / L".zorl-cli");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / L"home" / L".zorl-cli"));
}

TEST_F(AppStateTest, WithoutUserProfileTheLeaseLivesInTheDataFolder) {
    TempDir dir;
    // With no USERPROFILE the data folder takes its place, so .zorl-cli sits directly inside it,
    // both from `user_dir` and in the created state's lease.
    ScopedEnv home(L"USERPROFILE", std::nullopt);
    EXPECT_EQ(user_dir(dir.path()), dir.path() / L".zorl-cli");
    auto state = AppState::create(dir.path(), "com.example.zorl", dir.path() / L"sing-box.exe");
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ((*state)->connection->lease()->lease_dir, dir.path() / L".zorl-cli");
}

TEST_F(AppStateTest, DataFolderThatCannotBeCreated) {
    TempDir dir;
    // A regular file stands where a parent folder is needed, so creating the data folder fails
    // whatever rights the test runs with.
    const auto file = dir.write("plain-file", "x");
    auto state = AppState::create(file / L"data", "com.example.zorl", file / L"sing-box.exe");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().code(), "INTERNAL");
    // Only the beginning of the message is compared; the whole text is printed if it differs.
    EXPECT_TRUE(state.error().message().starts_with("读写本地文件失败："))
        << state.error().message();
    EXPECT_EQ(state.error().hint(), "重试一次；仍然失败就检查应用数据目录的权限。");
}

}  // namespace
}  // namespace zorl_cli
