/*
 * Checks on real processes that a child in its parent's job does not outlive that parent, and that
 * job::assign works from several threads. The first tests start a middle process, which reports
 * the id of its own sleeping child on a line of text. The test opens that grandchild by id, ends
 * the middle process by force or normally, and waits for the grandchild to go.
 */
#include "base/job.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"

namespace zorl::base {
namespace {

using zorl::test::Child;
using zorl::test::Opened;

// Starts a middle process that puts a sleeping child of its own into its job, then
// does `then`; returns the middle process and the child it reported.
struct Family {
    std::unique_ptr<Child> middle;
    // Stays null when the middle process does not start or its first line lacks "pid ", so tests
    // check this pointer before using it.
    std::unique_ptr<Opened> grandchild;
};

Family start_family(std::initializer_list<std::wstring> then) {
    std::vector<std::wstring> args = {L"spawn-in-job", L"30000"};
    args.insert(args.end(), then.begin(), then.end());
    Family f;
    f.middle = std::make_unique<Child>(args, true);
    if (!f.middle->started()) return f;
    const std::string line = f.middle->read_line();
    if (!line.starts_with("pid ")) return f;
    f.grandchild = std::make_unique<Opened>(static_cast<std::uint32_t>(std::stoul(line.substr(4))),
                                             "test_child.exe");
    return f;
}

TEST(Job, ChildrenDieWhenTheirParentCrashes) {
    Family f = start_family({L"sleep", L"30000"});
    ASSERT_TRUE(f.grandchild && f.grandchild->valid());
    // Without this check a grandchild that had died early by itself would let the last expectation
    // pass.
    EXPECT_FALSE(f.grandchild->ends_within(300));  // alive while the parent lives
    f.middle->kill();                              // the parent ends abruptly
    EXPECT_TRUE(f.grandchild->ends_within(5000));
}

TEST(Job, ChildrenDieWhenTheirParentExits) {
    Family f = start_family({L"sleep", L"300", L"exit", L"0"});
    ASSERT_TRUE(f.grandchild && f.grandchild->valid());
    ASSERT_TRUE(f.middle->ends_within(10000));
    EXPECT_EQ(f.middle->exit_code(), 0u);
    EXPECT_TRUE(f.grandchild->ends_within(5000));
}

TEST(Job, AssignsFromSeveralThreadsIntoOneJob) {
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < 6; ++i)
        children.push_back(std::make_unique<Child>(std::vector<std::wstring>{L"sleep", L"30000"}));
    std::vector<std::thread> threads;
    // One int per thread, not vector<bool>, whose packed bits would make writes to neighbouring
    // results a data race.
    std::vector<int> ok(children.size(), 0);
    for (std::size_t i = 0; i < children.size(); ++i)
        threads.emplace_back(
            [&, i] { ok[i] = job::assign(children[i]->pid()).has_value() ? 1 : 0; });
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < children.size(); ++i) {
        EXPECT_EQ(ok[i], 1) << i;
        BOOL in_job = FALSE;
        // A null job handle asks whether the process is in any job at all.
        ASSERT_TRUE(::IsProcessInJob(children[i]->handle(), nullptr, &in_job));
        EXPECT_TRUE(in_job) << i;
    }
    // Assigning again keeps the process in the same job.
    EXPECT_TRUE(job::assign(children[0]->pid()).has_value());
}

TEST(Job, ReportsAProcessThatCannotBeOpened) {
    const auto r = job::assign(0xFFFFFFF1u);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace zorl::base
