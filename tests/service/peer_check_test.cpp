// The pipe client check on real processes: this test program and copies of the stand-in
// child, against pin files of every shape, with the session test and the cache.
#include "src/service/peer_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/file.hpp"
#include "base/text.hpp"
#include "src/service/file_digest.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_service::peer {
namespace {

namespace fs = std::filesystem;

struct Pinned {
    zorl::test::TempDir tmp;
    fs::path data = tmp.path() / L"zorl-cli";
    CheckCache cache;

    Pinned() { fs::create_directories(data / L"state"); }
    void pin_text(std::string_view text) { tmp.write("zorl-cli/state/client.sha256", text); }
    void pin(const fs::path& exe) { pin_text("v1 " + *sha256_file(exe) + "\n"); }

    std::expected<PeerInfo, PeerError> check(std::uint32_t pid, std::uint32_t console) {
        return verify_process(pid, data, console, cache);
    }
    std::expected<PeerInfo, PeerError> check(std::uint32_t pid) {
        DWORD session = 0;
        ::ProcessIdToSessionId(pid, &session);
        return check(pid, session);
    }
};

fs::path own_exe() { return *zorl::base::current_exe_path(); }
std::string own_image() { return zorl::base::path_to_utf8(own_exe()); }
std::uint32_t own_pid() { return ::GetCurrentProcessId(); }

TEST(PipeClientCheck, ThePinDecidesAndItsShapeIsStrict) {
    const std::string digest = *sha256_file(own_exe());
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    struct Case {
        std::optional<std::string> pin;  // none: no pin file
        std::string reason;              // empty: accepted
    };
    const Case cases[] = {
        {"v1 " + digest + "\n", ""},
        {"v1 " + digest, ""},
        {"v1 " + upper + "\n", ""},
        {std::nullopt, std::string(not_pinned)},
        {"v1 " + digest + "\r\n", std::string(not_pinned)},
        {"v2 " + digest + "\n", std::string(not_pinned)},
        {"v1 " + digest.substr(1) + "\n", std::string(not_pinned)},
        {"v1 " + std::string(64, 'a') + "\n", std::string(digest_mismatch)},
    };
    for (const Case& c : cases) {
        Pinned p;
        if (c.pin) p.pin_text(*c.pin);
        const auto result = p.check(own_pid());
        if (c.reason.empty()) {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(result->image_path, own_image());
            EXPECT_EQ(result->label, "<hash-pin>");
            EXPECT_EQ(result->pid, own_pid());
            // The handle serves the watch on the client: it can be waited on.
            EXPECT_EQ(::WaitForSingleObject(result->process.get(), 0), DWORD{WAIT_TIMEOUT});
        } else {
            ASSERT_FALSE(result) << c.pin.value_or("<none>");
            EXPECT_EQ(result.error().text(),
                      fmt::format("客户端不被允许：{}：{}", own_image(), c.reason));
        }
    }
}

TEST(PipeClientCheck, OnlyTheConsoleSessionIsServed) {
    Pinned p;
    p.pin(own_exe());
    DWORD session = 0;
    ASSERT_TRUE(::ProcessIdToSessionId(own_pid(), &session));
    const auto other = p.check(own_pid(), session + 1);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), fmt::format("客户端进程 {} 在会话 {}，不是当前控制台会话 {}",
                                                own_pid(), session, session + 1));
    const auto no_console = p.check(own_pid(), 0xFFFF'FFFF);
    ASSERT_FALSE(no_console);
    EXPECT_THAT(no_console.error().text(), testing::EndsWith("不是当前控制台会话 4294967295"));

    // A process id that names no process has no session.
    const auto gone = p.check(0xFFFF'FFF0u, session);
    ASSERT_FALSE(gone);
    EXPECT_THAT(gone.error().text(), testing::StartsWith(fmt::format(
                                         "取客户端进程 {} 的会话 id 失败（Win32 ", 0xFFFF'FFF0u)));
}

TEST(PipeClientCheck, AnAcceptedProcessIsRememberedUntilThePinChanges) {
    // A copy of the stand-in child as the client, so its file can be replaced under it.
    Pinned p;
    const fs::path exe = p.tmp.path() / L"client.exe";
    fs::copy_file(zorl::test::test_child_path(), exe);
    zorl::test::Child client(exe, {L"sleep", L"60000"}, false);
    ASSERT_TRUE(client.started());
    p.pin(exe);
    ASSERT_TRUE(p.check(client.pid()));
    EXPECT_EQ(p.cache.size(), 1u);

    // The file changes on disk: the running process is still accepted from the cache.
    const std::string pin_before = *zorl::base::read_file(p.data / L"state" / L"client.sha256");
    const fs::path moved = p.tmp.path() / L"client-old.exe";
    ASSERT_TRUE(::MoveFileW(exe.c_str(), moved.c_str()));
    fs::copy_file(zorl::test::fixture_path(L"svc_child.exe"), exe);
    EXPECT_TRUE(p.check(client.pid()));

    // A new pin is checked against the file again, which no longer matches it.
    p.pin_text("v1 " + std::string(64, 'b') + "\n");
    const auto repinned = p.check(client.pid());
    ASSERT_FALSE(repinned);
    EXPECT_THAT(repinned.error().text(), testing::EndsWith(std::string(digest_mismatch)));
    p.pin_text(pin_before);
    EXPECT_TRUE(p.check(client.pid()));
}

TEST(PipeClientCheck, OnlyImagesOnLocalFixedDrivesAreRead) {
    // C: is a fixed disk, N: a network drive, R: a removable one.
    std::vector<std::wstring> asked;
    const DriveTypeOf drives = [&](const std::wstring& root) -> unsigned {
        asked.push_back(root);
        if (root == L"C:\\" || root == L"c:\\") return DRIVE_FIXED;
        if (root == L"N:\\") return DRIVE_REMOTE;
        if (root == L"R:\\") return DRIVE_REMOVABLE;
        return DRIVE_NO_ROOT_DIR;
    };
    const std::pair<std::wstring, bool> cases[] = {
        {LR"(C:\Program Files\zorl-cli\zorl-cli.exe)", true},
        {LR"(c:/zorl-cli.exe)", true},
        {LR"(\\?\C:\zorl-cli.exe)", true},
        {LR"(N:\zorl-cli.exe)", false},
        {LR"(R:\zorl-cli.exe)", false},
        {LR"(Q:\zorl-cli.exe)", false},
        {LR"(\\host\share\zorl-cli.exe)", false},
        {LR"(\\?\UNC\host\share\zorl-cli.exe)", false},
        {LR"(\\.\C:\zorl-cli.exe)", false},
        {LR"(\\?\Volume{01234567-89ab-cdef-0123-456789abcdef}\zorl-cli.exe)", false},
        {LR"(\\?\GLOBALROOT\Device\Mup\host\share\zorl-cli.exe)", false},
        {LR"(C:zorl-cli.exe)", false},
        {L"zorl-cli.exe", false},
        {L"", false},
    };
    for (const auto& [path, local] : cases)
        EXPECT_EQ(on_local_fixed_drive(path, drives), local) << zorl::base::narrow(path);
    // Paths that are not on a drive letter never reach the drive test.
    EXPECT_EQ(asked,
              (std::vector<std::wstring>{L"C:\\", L"c:\\", L"C:\\", L"N:\\", L"R:\\", L"Q:\\"}));
    // The drive this test program runs from counts as a fixed disk here too.
    EXPECT_TRUE(on_local_fixed_drive(own_exe().wstring()));
}

TEST(PipeClientCheck, AnImageOffALocalDriveTooLargeOrTooSlowIsRefusedUnread) {
    Pinned p;
    p.pin(own_exe());
    DWORD session = 0;
    ::ProcessIdToSessionId(own_pid(), &session);
    const std::string refusal =
        fmt::format("客户端不被允许：{}：{}", own_image(), unreadable_image);
    struct Case {
        std::string name;
        ImageLimits limits;
    };
    ImageLimits on_a_share;
    on_a_share.drive_type = [](const std::wstring&) -> unsigned { return DRIVE_REMOTE; };
    ImageLimits too_large;
    too_large.max_bytes = std::filesystem::file_size(own_exe()) - 1;
    ImageLimits too_late;
    too_late.deadline = std::chrono::steady_clock::now();
    const Case cases[] = {{"a network drive", on_a_share},
                          {"over the size limit", too_large},
                          {"past the deadline", too_late}};
    for (const Case& c : cases) {
        const auto checked = verify_process(own_pid(), p.data, session, p.cache, c.limits);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().text(), refusal) << c.name;
    }
    EXPECT_EQ(p.cache.size(), 0u);
    // Within every bound the same process is accepted.
    ImageLimits exact;
    exact.max_bytes = std::filesystem::file_size(own_exe());
    exact.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    EXPECT_TRUE(verify_process(own_pid(), p.data, session, p.cache, exact));
}

TEST(PipeClientCheck, TheCacheIsEmptiedWhenItIsFull) {
    CheckCache cache;
    for (std::uint32_t pid = 1; pid <= 16; ++pid) cache.add({"a.exe", "pin", 7, pid});
    EXPECT_EQ(cache.size(), 16u);
    EXPECT_TRUE(cache.contains({"a.exe", "pin", 7, 1}));
    cache.add({"a.exe", "pin", 7, 17});
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_FALSE(cache.contains({"a.exe", "pin", 7, 1}));
    EXPECT_TRUE(cache.contains({"a.exe", "pin", 7, 17}));
    EXPECT_FALSE(cache.contains({"a.exe", "other pin", 7, 17}));
    EXPECT_FALSE(cache.contains({"a.exe", "pin", 8, 17}));
}

}  // namespace
}  // namespace zorl_service::peer
