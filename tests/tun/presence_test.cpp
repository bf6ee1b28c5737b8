/*
 * Checks the background thread that acquires a presence lease and then keeps renewing it.
 * presence::spawn runs the thread over a PresenceState, which calls a ScriptedBackend that counts
 * the calls and can be given results through on_presence. Most tests swap the schedule's sleep for
 * one that records the requested time and returns at once, so hours of renewals run immediately.
 * They then compare the sleeps, the number of backend calls, the established flag and the log
 * records. One test lets the thread really sleep and ends it with a stop request.
 */
#include "zorl-tun/presence.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.hpp"
#include "tests/tun/scripted_backend.hpp"

namespace zorl_tun {
namespace {

using namespace std::chrono_literals;
using zorl::test::ScriptedBackend;
using zorl::base::log::Level;
using zorl::test::CapturedRecord;
using zorl::test::LogCapture;
using Duration = presence::Schedule::Duration;

// Has to equal the target the presence code logs under, or the filtered lists come out empty and
// the comparisons with expected records fail.
constexpr std::string_view presence_target = "zorl_tun::helper_update";

// Runs the presence thread with a sleep that returns at once and records what was asked;
// the thread ends at the sleep after `sleeps` sleeps.
std::vector<Duration> run_schedule(const std::shared_ptr<PresenceState>& state,
                                   std::size_t sleeps) {
    // Shared between the sleep function, which runs on the presence thread, and this function. The
    // vector has no lock, so it is read only after the task has ended.
    auto asked = std::make_shared<std::vector<Duration>>();
    presence::Schedule schedule;
    schedule.sleep = [asked, sleeps](Duration d, std::stop_token) {
        // Returning false is what ends the thread. With sleeps = 4, the fifth request returns
        // false and is not recorded, so the result holds four entries.
        if (asked->size() == sleeps) return false;
        asked->push_back(d);
        return true;
    };
    auto task = presence::spawn(state, std::move(schedule));
    EXPECT_TRUE(task.wait_for(10s));
    task.get();
    return *asked;
}

// Keeps only records with the presence target, so other logging during a test cannot disturb the
// exact comparisons.
std::vector<CapturedRecord> presence_logs(const LogCapture& logs) {
    return logs.records_of(presence_target);
}

TEST(PresenceThread, WithoutLeaseSupportThreeAttemptsThenARenewalEverySixHours) {
    LogCapture logs;
    auto backend = std::make_shared<ScriptedBackend>();
    auto state = std::make_shared<PresenceState>(backend);
    const auto sleeps = run_schedule(state, 4);
    // acquire, 0.5 s, acquire, 0.5 s, acquire, renew at once, 6 h, renew, 6 h, renew, (end)
    EXPECT_EQ(sleeps, (std::vector<Duration>{500ms, 500ms, 6h, 6h}));
    // Three acquire attempts, then three renewals: one right after the last attempt and one after
    // each 6 h sleep. No gap follows the third attempt, which is why only two 500 ms sleeps
    // appear.
    EXPECT_EQ(backend->count("presence"), 3u + 3u);
    EXPECT_FALSE(state->established());
    EXPECT_TRUE(presence_logs(logs).empty());
}

TEST(PresenceThread, ALeaseEstablishedAtOnceIsLoggedOnceAndStillRenewed) {
    LogCapture logs;
    auto backend = std::make_shared<ScriptedBackend>();
    backend->on_presence = [] { return TunResult<PresenceOutcome>(PresenceOutcome::established); };
    auto state = std::make_shared<PresenceState>(backend);
    const auto sleeps = run_schedule(state, 2);
    // No 500 ms entry: the first attempt succeeds, so the remaining attempts and their gaps are
    // skipped.
    EXPECT_EQ(sleeps, (std::vector<Duration>{6h, 6h}));
    // One acquire, then the first renewal at once and one after each sleep.
    EXPECT_EQ(backend->count("presence"), 1u + 3u);
    EXPECT_TRUE(state->established());
    // Four calls report established, but only the change from not established to established is
    // logged.
    EXPECT_EQ(presence_logs(logs),
              (std::vector<CapturedRecord>{
                  {Level::info, std::string(presence_target), "presence 租约已建立"}}));
}

TEST(PresenceThread, FailuresAreLoggedAtDebugLevelAndTheScheduleGoesOn) {
    LogCapture logs;
    auto backend = std::make_shared<ScriptedBackend>();
    backend->on_presence = [] {
        return TunResult<PresenceOutcome>(std::unexpected(ScriptedBackend::timed_out()));
    };
    auto state = std::make_shared<PresenceState>(backend);
    const auto sleeps = run_schedule(state, 3);
    // Three sleeps give two gaps and one 6 h wait, so there are three failed attempts and two
    // failed renewals. These are the five records expected below.
    EXPECT_EQ(sleeps, (std::vector<Duration>{500ms, 500ms, 6h}));
    const std::string target(presence_target);
    // The part before the colon tells an acquire from a renewal, and the part after it is the text
    // of the backend's error.
    const std::string acquire_line = "presence 租约暂时不可用：Zorl 特权服务没有在限定时间内回复";
    const std::string renew_line = "presence 续租暂时不可用：Zorl 特权服务没有在限定时间内回复";
    EXPECT_EQ(presence_logs(logs), (std::vector<CapturedRecord>{
                                       {Level::debug, target, acquire_line},
                                       {Level::debug, target, acquire_line},
                                       {Level::debug, target, acquire_line},
                                       {Level::debug, target, renew_line},
                                       {Level::debug, target, renew_line},
                                   }));
    EXPECT_FALSE(state->established());
}

TEST(PresenceThread, ALeaseFirstEstablishedByARenewalIsLoggedThen) {
    LogCapture logs;
    auto backend = std::make_shared<ScriptedBackend>();
    // A plain int is enough, because the test reads it only after run_schedule has waited for the
    // thread to end.
    auto calls = std::make_shared<int>(0);
    backend->on_presence = [calls] {
        // Calls 1 to 3 are the attempts and call 4 is the immediate renewal. Call 5, the renewal
        // after the first 6 h sleep, is the first to succeed, and call 6 succeeds again without a
        // second record.
        return TunResult<PresenceOutcome>(++*calls >= 5 ? PresenceOutcome::established
                                                        : PresenceOutcome::not_applicable);
    };
    auto state = std::make_shared<PresenceState>(backend);
    (void)run_schedule(state, 4);
    EXPECT_EQ(*calls, 6);
    EXPECT_TRUE(state->established());
    EXPECT_EQ(presence_logs(logs),
              (std::vector<CapturedRecord>{
                  {Level::info, std::string(presence_target), "presence 租约已建立"}}));
}

TEST(PresenceThread, RunsOnItsOwnUntilStopped) {
    auto backend = std::make_shared<ScriptedBackend>();
    auto state = std::make_shared<PresenceState>(backend);
    presence::Schedule schedule;
    schedule.attempt_gap = 1ms;
    // Far longer than the test may take, so the thread cannot leave this sleep by itself and only
    // the stop request can end it.
    schedule.renew_interval = 1h;
    // A sleep that looks for the stop every millisecond. (Waking a sleeper through a stop
    // callback, as base::sleep_for does, now and then never returns under this toolchain.)
    schedule.sleep = [](Duration d, std::stop_token stop) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(1ms);
        }
        // False after a stop tells the thread to end, and true lets it go on with the next call. A
        // stop that arrives before the sleep begins is seen at once.
        return !stop.stop_requested();
    };
    auto task = presence::spawn(state, schedule);
    // Three attempts and the first renewal, then the long sleep, which the stop ends.
    const auto end = std::chrono::steady_clock::now() + 30s;
    // The thread runs on its own clock here, so the test polls for the fourth call. The deadline
    // keeps a stuck thread from blocking the loop.
    while (backend->count("presence") < 4 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(backend->count("presence"), 4u);
    EXPECT_FALSE(task.ready());
    task.request_stop();
    EXPECT_TRUE(task.wait_for(30s));
    // Still four: being woken by the stop must not lead to one more renewal.
    EXPECT_EQ(backend->count("presence"), 4u);
    // The connection manager's pre-start check keeps its default: it always succeeds.
    PreStartCheck& check = *state;
    EXPECT_TRUE(check.pre_start_check().has_value());
}

// run_schedule leaves these values alone, so the sleeps expected in the tests above depend on them
// too. 21,600 s is 6 h.
TEST(PresenceThread, DefaultScheduleIsThreeAttemptsHalfASecondApartAndSixHourRenewals) {
    const presence::Schedule schedule;
    EXPECT_EQ(schedule.attempts, 3);
    EXPECT_EQ(schedule.attempt_gap, Duration(500ms));
    EXPECT_EQ(schedule.renew_interval, Duration(21'600s));
}

}  // namespace
}  // namespace zorl_tun
