/*
 * Takes one lock file through its whole life: locked by a handle here, refused to a second handle
 * and to a child process, free once the handle closes, then locked again. Each step expects the
 * state the step before it left, so their order matters. Last comes a path where no lock file can
 * be made.
 */
#include "base/file_lock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "base/file.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl::base::file_lock {
namespace {

// fake_guard's "try-lock PATH": 0 when it could take the lock, 1 when another holds it.
int run_fake_guard(const std::vector<std::wstring>& args) {
    const auto outcome =
        zorl::test::run_program(zorl::test::fixture_path(L"fake_guard.exe"), args, std::chrono::seconds(30));
    // A child that did not finish in its 30 seconds gives -1, which matches neither expected
    // answer, so a hang fails the test.
    return outcome.finished ? static_cast<int>(outcome.exit_code) : -1;
}

TEST(FileLock, IsExclusiveAcrossHandlesAndProcessesUntilClosed) {
    zorl::test::TempDir dir;
    const auto path = dir.path() / L"a" / L"b" / L"x.lock";
    auto first = try_lock_file(path);
    ASSERT_TRUE(first.has_value()) << first.error().describe();
    ASSERT_TRUE(std::holds_alternative<Locked>(*first));
    // Another handle, in this process or another one, finds it locked.
    auto second = try_lock_file(path);
    ASSERT_TRUE(second.has_value());
    // A lock held elsewhere is an ordinary result, not an error: the call has a value, and that
    // value is WouldBlock.
    EXPECT_TRUE(std::holds_alternative<WouldBlock>(*second));
    EXPECT_EQ(run_fake_guard({L"try-lock", path.wstring()}), 1);
    std::get<Locked>(*first).handle.reset();
    EXPECT_EQ(run_fake_guard({L"try-lock", path.wstring()}), 0);
    // Succeeds only if the child's lock ended with the child.
    auto again = try_lock_file(path);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::holds_alternative<Locked>(*again));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);

    // A folder that cannot be created.
    ASSERT_TRUE(replace_file(dir.path() / L"file", "x", dir.path() / L"file.tmp",
                             TempOpen::create_or_truncate));
    auto failed = try_lock_file(dir.path() / L"file" / L"x.lock");
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().code, 0u);
}

}  // namespace
}  // namespace zorl::base::file_lock
