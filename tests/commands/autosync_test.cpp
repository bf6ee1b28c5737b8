/*
 * Tests the automatic refresh of subscriptions at three levels. The fixture tests call pass
 * directly on a real AppState and look at three traces: the ids handed to the refresher, the
 * events in the sink and the log lines. The schedule tests replace the pass with a recorder and
 * the clock with FakeTime, so hours of timetable run without waiting. The last test feeds
 * ConnectWatch a series of connection states to see which of them should start a pass.
 */
#include "src/commands/autosync.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "src/commands/refresh.hpp"
#include "tests/commands/subscription_rig.hpp"
#include "tests/support/log_capture.hpp"

namespace zorl_cli::autosync {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using zorl::test::link_to;
using zorl::test::Reply;

// The id doubles as the name. The sync state is the part that matters, because the passes choose
// by it.
Profile subscription(std::string id, SyncState sync_state) {
    Profile p;
    p.id = std::move(id);
    p.name = p.id;
    p.source = SubscriptionSource{"sub.example.com"};
    p.sync_state = sync_state;
    return p;
}

Profile file(std::string id) {
    Profile p;
    p.id = std::move(id);
    p.name = p.id;
    // The FileSource is what marks this profile as no subscription, so the passes skip it.
    p.source = FileSource{"profiles/" + p.id + "/profile.json", "x.json"};
    return p;
}

class AutoSync : public ::testing::Test {
  protected:
    zorl::test::CommandRig rig;
    zorl::test::LogCapture logs;
    std::vector<std::string> refreshed;

    // A failed ASSERT here ends only this helper; the test that called it goes on.
    void put(const Profile& p) { ASSERT_TRUE(store::put(rig.store(), p)); }

    // Records the ids it is asked for; "gone-…" ids fail with NOT_FOUND, the others come back
    // ok with three nodes.
    Refresher recorder() {
        // The returned function writes to the fixture's refreshed list, so it must not be used
        // after the fixture is gone.
        return [this](AppState&, std::string_view id) -> std::expected<Profile, AppError> {
            // Recorded before the outcome is decided, so failing ids show up in the list too.
            refreshed.emplace_back(id);
            if (id.starts_with("gone")) return std::unexpected(AppError::not_found("没了"));
            Profile p = subscription(std::string(id), SyncState::ok);
            p.node_count = 3;
            return p;
        };
    }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        // Keeps only the records of the autosync log target; lines logged elsewhere during a pass
        // do not disturb the counts.
        for (const auto& r : logs.records_of("zorl_cli_lib::autosync")) out.push_back(r.message);
        return out;
    }
};

TEST_F(AutoSync, EachPassPicksItsProfiles) {
    for (const Profile& p :
         {file("f"), subscription("s-unauth", SyncState::unauthorized),
          subscription("s-failed", SyncState::failed), subscription("s-ok", SyncState::ok),
          subscription("s-never", SyncState::never)})
        put(p);

    pass(rig.sink, *rig.state, Selection::periodic, recorder());
    // The file and the unauthorized subscription are left out; the rest come in the order in which
    // they were stored.
    EXPECT_EQ(refreshed, (std::vector<std::string>{"s-failed", "s-ok", "s-never"}));
    // Each refreshed profile reaches the page as it came back.
    const auto events = rig.sink.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].first, "sync-changed");
    EXPECT_EQ(events[0].second["id"], "s-failed");
    EXPECT_EQ(events[0].second["node_count"], 3);
    EXPECT_EQ(log_lines().front(), "自动刷新订阅 profile=s-failed nodes=3 state=Ok");

    // Without this the ids of the first pass would still be in the list compared below.
    refreshed.clear();
    pass(rig.sink, *rig.state, Selection::after_connect, recorder());
    // The recorder returns profiles but stores nothing, so s-failed is still marked failed in the
    // store and is the only one picked after a connection.
    EXPECT_EQ(refreshed, std::vector<std::string>{"s-failed"});
}

TEST_F(AutoSync, AFailureIsLoggedAndThePassGoesOn) {
    put(subscription("gone-1", SyncState::ok));
    put(subscription("s-2", SyncState::failed));
    pass(rig.sink, *rig.state, Selection::periodic, recorder());
    EXPECT_EQ(refreshed, (std::vector<std::string>{"gone-1", "s-2"}));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"自动刷新失败 profile=gone-1 code=NOT_FOUND",
                                                     "自动刷新订阅 profile=s-2 nodes=3 state=Ok"}));
    // The failed refresh sends no event, so the only one is for s-2.
    ASSERT_EQ(rig.sink.events().size(), 1u);
    EXPECT_EQ(rig.sink.events()[0].second["id"], "s-2");
}

TEST_F(AutoSync, QuietWithoutSubscriptionsQuittingOrIndex) {
    put(file("f"));
    pass(rig.sink, *rig.state, Selection::periodic, recorder());
    EXPECT_TRUE(refreshed.empty());
    EXPECT_TRUE(rig.sink.events().empty());
    EXPECT_TRUE(log_lines().empty());

    // An unreadable index: one warning per pass.
    ASSERT_TRUE(store::write_atomic(rig.store().index_path(), "{broken"));
    pass(rig.sink, *rig.state, Selection::periodic, recorder());
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_TRUE(log_lines()[0].starts_with("自动同步读不到配置列表：配置清单读不出来"))
        << log_lines()[0];

    // Quitting: the pass reads nothing at all.
    logs.clear();
    // The index is still broken, so a pass that tried to read it would log the warning again. The
    // empty log shows that it stopped before that.
    rig.state->quitting = true;
    pass(rig.sink, *rig.state, Selection::periodic, recorder());
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(AutoSync, PassRefreshesThroughTheRealRefresh) {
    // This rig brings its own state and sink; the fixture's rig plays no part in this test.
    zorl::test::SubscriptionRig s;
    auto imported = commands::import_url(s.rig.sink, s.state(), link_to(), s.downloader());
    ASSERT_TRUE(imported);
    // Fails once (recorded, so the pass after connect picks it), then comes back.
    s.serve(Reply::text(403, ""));
    const Refresher real = [&](AppState& state, std::string_view id) {
        return commands::refresh_profile(state, id, s.downloader());
    };
    pass(s.rig.sink, s.state(), Selection::periodic, real);
    // The refusal is stored as a sync state, which is what lets the after_connect pass below pick
    // the profile.
    EXPECT_EQ(s.stored(imported->id).sync_state, SyncState::failed);
    s.serve(zorl::test::kThreeNodes);
    pass(s.rig.sink, s.state(), Selection::after_connect, real);
    const Profile now = s.stored(imported->id);
    EXPECT_EQ(now.sync_state, SyncState::ok);
    EXPECT_EQ(now.node_count, 3u);
    const auto events = s.rig.sink.events();
    ASSERT_EQ(events.size(), 3u);  // the import, then the two passes
    EXPECT_EQ(events[1].second["sync_state"], "failed");
    // The page must receive the profile exactly as it is now stored, field order included, since
    // ordered_json compares that too.
    EXPECT_EQ(events[2].second, Json::parse(zorl::base::json::to_text(now)));
}

// A clock that jumps to every deadline at once, and passes that take the time the test
// gives them.
class FakeTime {
  public:
    using Deadline = zorl::base::Deadline;
    // Must stay declared before now_, which is initialised from it; members are initialised in the
    // order of declaration.
    const Deadline start = Deadline{} + std::chrono::hours(1000);

    Clock clock() {
        // Both functions point back to this object, so it must outlive the schedule that holds the
        // clock.
        return Clock{[this] { return now(); },
                     [this](Deadline d, std::stop_token stop) {
                         // The stop request is checked first, so a stopped wait returns false
                         // without moving the time.
                         if (stop.stop_requested()) return false;
                         std::lock_guard lock(mutex_);
                         // Time only moves forward. A wait for a deadline already past returns at
                         // once and leaves the clock alone, so overdue ticks run without a gap.
                         if (d > now_) now_ = d;
                         return true;
                     }};
    }
    Deadline now() {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(std::chrono::steady_clock::duration d) {
        std::lock_guard lock(mutex_);
        now_ += d;
    }
    // Seconds since the start.
    double at() { return std::chrono::duration<double>(now() - start).count(); }

  private:
    std::mutex mutex_;
    Deadline now_ = start;
};

struct PassLog {
    Selection selection;
    double started;
};

TEST(AutoSyncSchedule, FirstAfterThreeSecondsThenHourlyFromTheEndOfAPass) {
    FakeTime time;
    std::stop_source stop;
    std::vector<PassLog> passes;
    // Pass durations: 10 s, 20 s, then 2.5 hours (the next two ticks are missed), then 1 s.
    const std::vector<std::chrono::seconds> takes = {10s, 20s, 9000s, 1s, 1s, 1s};
    Schedule schedule;
    schedule.clock = time.clock();
    schedule.pass = [&](Selection selection) {
        // The start is noted before the clock moves on by the length of the pass.
        passes.push_back({selection, time.at()});
        // The entry was just added, so the first pass uses takes[0]. The stop at the sixth pass
        // keeps the index within the list.
        time.advance(takes[passes.size() - 1]);
        if (passes.size() == takes.size()) stop.request_stop();
    };
    zorl::test::CommandRig rig;
    // Runs on the test's own thread and returns only because the sixth pass requests the stop.
    run(rig.sink, *rig.state, stop.get_token(), schedule);

    std::vector<double> starts;
    for (const auto& p : passes) {
        EXPECT_EQ(p.selection, Selection::periodic);
        starts.push_back(p.started);
    }
    // 3; the first ends at 13, so ticks fall at 3613, 7213, 10813, 14413, ...; the pass at
    // 7213 ends at 16213, past two ticks, which then run back to back.
    EXPECT_EQ(starts, (std::vector<double>{3, 3613, 7213, 16213, 16214, 18013}));
}

TEST(AutoSyncSchedule, AfterConnectWaitsFiveSecondsAndStopsWithTheProcess) {
    FakeTime time;
    std::vector<PassLog> passes;
    Schedule schedule;
    schedule.clock = time.clock();
    schedule.pass = [&](Selection selection) { passes.push_back({selection, time.at()}); };
    zorl::test::CommandRig rig;
    // An empty stop token can never report a stop, so this wait runs its full length.
    pass_after_connect(rig.sink, *rig.state, {}, schedule);
    ASSERT_EQ(passes.size(), 1u);
    EXPECT_EQ(passes[0].selection, Selection::after_connect);
    EXPECT_EQ(passes[0].started, 5);

    // Stopped while waiting: no pass.
    std::stop_source stopped;
    stopped.request_stop();
    pass_after_connect(rig.sink, *rig.state, stopped.get_token(), schedule);
    run(rig.sink, *rig.state, stopped.get_token(), schedule);
    // Still the one pass from the first call: neither function may start one once stopped.
    EXPECT_EQ(passes.size(), 1u);
}

TEST(AutoSyncSchedule, OneAfterConnectTaskPerConnection) {
    ConnectWatch watch;
    // connecting, connected, connected again, idle, connected.
    const std::vector<std::pair<bool, bool>> steps = {
        {false, false}, {true, true}, {true, false}, {false, false}, {true, true}};
    // The one watch carries its state from step to step, so the order matters. Only a change from
    // not connected to connected gives true, and a drop in between arms it again.
    for (const auto& [connected, starts] : steps) EXPECT_EQ(watch.on_state(connected), starts);
}

}  // namespace
}  // namespace zorl_cli::autosync
