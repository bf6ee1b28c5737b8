#include "src/commands/startup.hpp"

#include <gtest/gtest.h>

#include "src/profiles/store.hpp"
#include "tests/commands/command_rig.hpp"
#include "tests/support/fake_kernel.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"

namespace zorl_cli::startup {
namespace {

using Json = nlohmann::ordered_json;
using Outcome = kernel_check::CheckOutcome;

class Recheck : public ::testing::Test {
  protected:
    zorl::test::CommandRig rig;
    zorl::test::LogCapture logs;
    std::vector<std::string> checked;  // profile ids, in the order checked

    // A profile with the given check state and node count; with a runtime.json unless told.
    void add(const std::string& id, KernelCheck check, std::uint64_t nodes, bool runtime = true) {
        Profile p;
        p.id = id;
        p.name = id;
        p.source = SubscriptionSource{"sub.example.com"};
        p.kernel_check = check;
        p.node_count = nodes;
        if (runtime) {
            ASSERT_TRUE(store::write_runtime(rig.store(), id, Json{{"outbounds", Json::array()}}));
        }
        ASSERT_TRUE(store::put(rig.store(), p));
    }
    KernelCheck check_of(const std::string& id) {
        return store::get(rig.store(), id).value().value().kernel_check;
    }
    // A check that records the profile of the file and answers per id; it also sees that
    // op_lock is held while it runs.
    RunCheck recorder(std::map<std::string, Outcome> answers = {}) {
        return [this, answers](const std::filesystem::path& file) {
            const std::string id = file.parent_path().filename().string();
            checked.push_back(id);
            EXPECT_FALSE(rig.state->op_lock.try_acquire()) << "op_lock is free during the check";
            EXPECT_EQ(file.filename(), L"runtime.json");
            const auto it = answers.find(id);
            return it == answers.end() ? Outcome::passed() : it->second;
        };
    }
    std::vector<std::pair<std::string, Json>> events() const { return rig.sink.events(); }
};

TEST_F(Recheck, PicksProfilesThatCouldNotBeCheckedAndTellsThePageOnce) {
    add("u1", KernelCheck::unavailable, 2);
    add("ok", KernelCheck::passed, 2);
    add("u0", KernelCheck::unavailable, 0);            // no nodes: never checked
    add("u-nofile", KernelCheck::unavailable, 3, false);  // no runtime.json: passed over
    add("u2", KernelCheck::unavailable, 1);
    startup_recheck(rig.sink, *rig.state, recorder());

    EXPECT_EQ(checked, (std::vector<std::string>{"u1", "u2"}));
    EXPECT_EQ(check_of("u1"), KernelCheck::passed);
    EXPECT_EQ(check_of("u2"), KernelCheck::passed);
    EXPECT_EQ(check_of("u0"), KernelCheck::unavailable);
    EXPECT_EQ(check_of("u-nofile"), KernelCheck::unavailable);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].first, "profiles-changed");
    EXPECT_EQ(events()[0].second, Json(nullptr));
    // The permit is free again.
    EXPECT_TRUE(rig.state->op_lock.try_acquire());
    EXPECT_TRUE(logs.records_of("zorl_cli_lib::commands").empty());
}

TEST_F(Recheck, ProfilesTheKernelStillCannotJudgeStayUnavailable) {
    add("fails", KernelCheck::unavailable, 2);
    add("nokernel", KernelCheck::unavailable, 2);
    startup_recheck(rig.sink, *rig.state,
                    recorder({{"fails", Outcome::failed("bad")}, {"nokernel", Outcome::unavailable()}}));
    EXPECT_EQ(checked.size(), 2u);
    EXPECT_EQ(check_of("fails"), KernelCheck::unavailable);
    EXPECT_EQ(check_of("nokernel"), KernelCheck::unavailable);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(logs.records_of("zorl_cli_lib::commands").empty());
}

TEST_F(Recheck, ReadsEachProfileAfreshUnderTheLock) {
    add("u1", KernelCheck::unavailable, 2);
    add("u2", KernelCheck::unavailable, 2);
    // While the first is being checked, the second is checked by someone else and the first
    // is removed: neither is written, and no event is sent.
    auto check = [&](const std::filesystem::path& file) {
        checked.push_back(file.parent_path().filename().string());
        EXPECT_TRUE(store::mark_kernel_passed(rig.store(), "u2"));
        EXPECT_TRUE(store::remove(rig.store(), "u1"));
        return Outcome::passed();
    };
    startup_recheck(rig.sink, *rig.state, check);
    EXPECT_EQ(checked, std::vector<std::string>{"u1"});
    EXPECT_FALSE(store::get(rig.store(), "u1").value());
    EXPECT_TRUE(events().empty());
}

TEST_F(Recheck, StoreFailuresAreLogged) {
    add("u1", KernelCheck::unavailable, 2);
    {
        // The write-back fails: a warning, the profile stays unavailable.
        HANDLE h = ::CreateFileW(rig.store().index_path().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        startup_recheck(rig.sink, *rig.state, recorder());
        ::CloseHandle(h);
    }
    EXPECT_EQ(check_of("u1"), KernelCheck::unavailable);
    auto lines = logs.records_of("zorl_cli_lib::commands");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, zorl::base::log::Level::warn);
    EXPECT_EQ(lines[0].message, "补检内核后写回失败 id=u1 code=INTERNAL");

    // An unreadable index ends the task with a warning.
    logs.clear();
    checked.clear();
    ASSERT_TRUE(store::write_atomic(rig.store().index_path(), "{"));
    startup_recheck(rig.sink, *rig.state, recorder());
    EXPECT_TRUE(checked.empty());
    lines = logs.records_of("zorl_cli_lib::commands");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "补检内核时读配置列表失败 code=INTERNAL");
    EXPECT_TRUE(events().empty());
}

TEST_F(Recheck, RunsTheKernelsOwnCheck) {
    zorl::test::ScopedEnv kernel(L"ZORL_CLI_SING_BOX", zorl::test::fake_kernel_exe().wstring());
    zorl::test::ScopedEnv script(L"FAKE_KERNEL_SCRIPT", std::nullopt);
    add("u1", KernelCheck::unavailable, 2);
    startup_recheck(rig.sink, *rig.state);
    EXPECT_EQ(check_of("u1"), KernelCheck::passed);
    EXPECT_EQ(events().size(), 1u);

    // A kernel that refuses leaves the profile as it was.
    zorl::test::ScopedEnv refuse(L"FAKE_KERNEL_SCRIPT", LR"({"check_error":"no"})");
    add("u2", KernelCheck::unavailable, 2);
    startup_recheck(rig.sink, *rig.state);
    EXPECT_EQ(check_of("u2"), KernelCheck::unavailable);
    EXPECT_EQ(events().size(), 1u);
}

}  // namespace
}  // namespace zorl_cli::startup
