/*
 * Runs a TunSession against scripted backend answers and checks what it returns, which backend
 * operations it sends, what it logs and which exit notices it gives. A connect follows a fixed
 * order: record_intent yields a ticket, start uses it, and clear_intent withdraws the intent
 * afterwards. Races are mostly built without timing: a handler of the scripted backend performs
 * the competing operation itself, or gates hold a second thread at a known point, while the
 * session waits for that handler's answer. Time comes from a manual clock, so a confirmation grows
 * old when a test advances it. The last test uses the session's Windows factory instead of the
 * scripted backend.
 */
#include "zorl-tun/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/task.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/tun/scripted_backend.hpp"
#include "tests/support/test_identity.hpp"
#include "tests/support/sync.hpp"
#include "tests/support/manual_clock.hpp"

namespace zorl_tun {
namespace {

using namespace std::chrono_literals;
using zorl::base::log::Level;
using zorl::test::CapturedRecord;
using zorl::test::LogCapture;
using zorl::test::ScriptedBackend;
using Strings = std::vector<std::string>;

// Selects the session's own records, so that lines logged under other targets do not disturb the
// exact comparisons.
constexpr std::string_view session_target = "zorl_tun::session";
const std::string cancelled_text = "这次连接已被新的操作取消";

using zorl::test::eventually;
using zorl::test::Gate;

// One start as the connection manager runs it: intent, start, clear.
TunResult<StartReply> connect_on(TunSession& session, const std::string& profile_id,
                                 const std::string& config = "{}") {
    // Recording the intent makes this the newest connect, so a ticket handed out earlier counts as
    // replaced from here on, even if its start is still waiting for an answer.
    StartTicket ticket = session.record_intent(profile_id);
    auto reply = session.start(ticket, config, StartContext{profile_id, "名称", {}});
    // Needed after a failure, since a failed start leaves its intent in place. After a success the
    // ticket is already settled, and a ticket that was replaced does not remove the newer intent,
    // so the call can be made whatever the outcome.
    session.clear_intent(ticket);
    return reply;
}

// One backend, session and clock per test. Tests that run a table of cases with state that must
// not carry over build their own backend and session and share just the clock and the log capture.
class SessionTest : public ::testing::Test {
  protected:
    // The session reads time through clock_, so the five-second confirmation interval passes when
    // a test advances the clock and not while it runs. The roll-back limit set here is what
    // appears as "stop_session 10000ms" when the session itself stops the tunnel of a cancelled
    // start.
    SessionTest()
        : backend_(std::make_shared<ScriptedBackend>()),
          session_(std::make_shared<TunSession>(
              backend_, "scripted",
              TunSession::Options{.clock = [this] { return clock_.now(); },
                                  .confirm_interval = 5s,
                                  .rollback_stop_limit = 10'000ms})) {
        // A notice arrives on the thread whose reconcile dropped the tunnel, so the list is
        // guarded by a mutex for tests that reconcile on several threads.
        session_->set_listener([this](const TunExitNotice& notice) {
            std::lock_guard lock(notices_mutex_);
            notices_.push_back(notice);
        });
    }

    TunResult<StartReply> connect(const std::string& profile_id, const std::string& config = "{}") {
        return connect_on(*session_, profile_id, config);
    }

    std::vector<TunExitNotice> notices() {
        std::lock_guard lock(notices_mutex_);
        return notices_;
    }

    // Keeps the records of the session's target at one level, in the order in which they were
    // captured. Tests compare the whole list, so an extra line fails them as well as a missing
    // one.
    std::vector<CapturedRecord> session_logs(Level level) const {
        std::vector<CapturedRecord> out;
        for (auto& r : logs_.records_of(session_target)) {
            if (r.level == level) out.push_back(r);
        }
        return out;
    }

    LogCapture logs_;
    zorl::test::ManualClock clock_;
    std::shared_ptr<ScriptedBackend> backend_;
    std::shared_ptr<TunSession> session_;
    std::mutex notices_mutex_;
    std::vector<TunExitNotice> notices_;
};

// ---------------------------------------------------------------- start

TEST_F(SessionTest, StartStoresTheReplyAndTheTunnelCountsAsConfirmedForFiveSeconds) {
    // Pid 4321 differs from the default 100, so the checks below cannot pass on the default
    // answer.
    backend_->on_start = [](const std::string&) {
        return TunResult<StartReply>(ScriptedBackend::start_reply(4321));
    };
    StartTicket ticket = session_->record_intent("p1");
    EXPECT_TRUE(session_->has_intent());
    auto reply = session_->start(ticket, R"({"inbounds":[]})", StartContext{"p1", "名称", {}});
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(*reply, ScriptedBackend::start_reply(4321));
    EXPECT_TRUE(ticket.settled());
    EXPECT_FALSE(session_->has_intent());
    session_->clear_intent(ticket);
    EXPECT_EQ(backend_->calls(), (Strings{"ensure_helper", "start"}));
    EXPECT_EQ(backend_->configs(), (Strings{R"({"inbounds":[]})"}));

    // No pipe traffic while the start's own confirmation is fresh (up to 4.9 s).
    backend_->forget_calls();
    // The 49 reconciles run at 0, 0.1 and so on up to 4.8 s after the start, and the loop leaves
    // the clock at 4.9 s for the two reads below. The next 100 ms reach exactly 5 s, where the
    // confirmation no longer counts as fresh.
    for (int i = 0; i < 49; ++i) {
        EXPECT_EQ(session_->reconcile(), (ReconcileResult{true, 4321}));
        clock_.advance(100ms);
    }
    EXPECT_EQ(session_->since(), "2025-01-31T08:05:09Z");
    EXPECT_EQ(session_->clash_api(), ScriptedBackend::start_reply(4321).clash_api);
    EXPECT_EQ(backend_->calls(), Strings{});

    // From 5 s on the service is asked again; it still runs the tunnel, so the start time and
    // controller that the status leaves out stay as they were.
    backend_->on_status = [] { return TunResult<TunSnapshot>(ScriptedBackend::running(4321)); };
    clock_.advance(100ms);
    EXPECT_EQ(session_->reconcile(), (ReconcileResult{true, 4321}));
    EXPECT_EQ(backend_->calls(), Strings{"status"});
    EXPECT_EQ(session_->since(), "2025-01-31T08:05:09Z");
    EXPECT_EQ(session_->clash_api(), ScriptedBackend::start_reply(4321).clash_api);
    // Reading the start time and the controller sent no second request: the status answer renewed
    // the confirmation at 5 s.
    EXPECT_EQ(backend_->count("status"), 1u);
    EXPECT_TRUE(notices().empty());
}

// Covers the two backend steps of a start. If the helper check fails, nothing is sent to start; if
// the start is refused, both steps have run. In either case the caller gets the backend's error as
// it came, not a replacement.
TEST_F(SessionTest, BackendFailuresOfAStartPassThroughUnchanged) {
    const TunClientError refused =
        TunClientError::refused(std::string("config_invalid"), std::string("配置校验失败"));
    struct Case {
        const char* name;
        bool ensure_fails;
        Strings calls;
        TunClientError error;
    };
    const Case cases[] = {
        {"helper missing", true, {"ensure_helper"}, ScriptedBackend::helper_missing()},
        {"start refused", false, {"ensure_helper", "start"}, refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        backend_->forget_calls();
        // The handlers refer to the current case by reference, so both are set anew for each case.
        backend_->on_ensure_helper = [&] {
            return c.ensure_fails ? TunResult<void>(std::unexpected(c.error)) : TunResult<void>();
        };
        backend_->on_start = [&](const std::string&) {
            return TunResult<StartReply>(std::unexpected(c.error));
        };
        StartTicket ticket = session_->record_intent("p1");
        auto reply = session_->start(ticket, "{}", StartContext{"p1", "名称", {}});
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), c.error);
        EXPECT_EQ(backend_->calls(), c.calls);
        // The intent stays until the start step clears it.
        EXPECT_TRUE(session_->has_intent());
        session_->clear_intent(ticket);
        EXPECT_FALSE(session_->has_intent());
        // Nothing is held after the failure, and the status handler in place reports no tunnel
        // that could be taken over.
        EXPECT_FALSE(session_->reconcile().connected);
    }
}

// The ticket is checked before the helper is touched: the list of calls stays empty, without even
// an ensure_helper.
TEST_F(SessionTest, ATicketReplacedByANewerIntentIsCancelledBeforeAnythingIsSent) {
    StartTicket first = session_->record_intent("p1");
    StartTicket second = session_->record_intent("p2");
    // Generations grow with each intent, which is how an older ticket can be told from the newest
    // one.
    EXPECT_GT(second.generation(), first.generation());
    auto reply = session_->start(first, "{}", StartContext{"p1", "名称", {}});
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), TunClientError(TunErrorCode::cancelled, cancelled_text));
    EXPECT_EQ(backend_->calls(), Strings{});

    // Clearing the cancelled ticket leaves the newer intent alone.
    session_->clear_intent(first);
    EXPECT_TRUE(session_->has_intent());
    session_->clear_intent(second);
    EXPECT_FALSE(session_->has_intent());
}

// The ticket has to be checked again after the helper check returns, because a stop can arrive
// during it. Without that second check a start would follow the stop and bring up a tunnel that
// the user had just ended.
TEST_F(SessionTest, AStopWhileTheHelperIsCheckedCancelsTheStartBeforeItIsSent) {
    backend_->on_ensure_helper = [this] {
        // Calling stop from inside the handler works only if the session does not hold its lock
        // while it waits for the backend.
        EXPECT_TRUE(session_->stop(10s).has_value());
        return TunResult<void>();
    };
    auto reply = connect("p1");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), TunClientError(TunErrorCode::cancelled, cancelled_text));
    // The stop still goes to the service although no start had been sent, and no "start" follows
    // it.
    EXPECT_EQ(backend_->calls(), (Strings{"ensure_helper", "stop_session 10000ms"}));
    EXPECT_FALSE(session_->has_intent());
}

// The service has already brought up pid 100 when the cancellation is noticed, and no newer start
// is there to replace it. The cancelled start therefore has to stop that tunnel itself, or it
// would keep running with no connection that owns it.
TEST_F(SessionTest, AStartCancelledWhileTheServiceStartsIsRolledBack) {
    // A newer connect records its intent while the first start waits for its reply; the
    // newer start has not gone out yet.
    std::optional<StartTicket> newer;
    // Captures by reference, so newer is declared before the handler and filled in while the first
    // start waits. The intent alone is enough to cancel that start.
    backend_->on_start = [&](const std::string&) {
        newer = session_->record_intent("p2");
        return TunResult<StartReply>(ScriptedBackend::start_reply(100));
    };
    auto reply = connect("p1");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), TunClientError(TunErrorCode::cancelled, cancelled_text));
    // The single stop comes from the session, with the limit from the fixture's options; the test
    // itself has not called stop.
    EXPECT_EQ(backend_->calls(), (Strings{"ensure_helper", "start", "stop_session 10000ms"}));
    EXPECT_EQ(
        session_logs(Level::warn),
        (std::vector<CapturedRecord>{{Level::warn, std::string(session_target),
                                      "启动被取消，停掉 helper 刚拉起的实例 pid=100 config=p1"}}));
    // The first reply was never stored; the newer intent is still wanted.
    EXPECT_TRUE(session_->has_intent());
    // With the helper not found there is no service to probe, so the answer below shows what the
    // session holds itself.
    backend_->on_helper_status = [] { return TunResult<HelperStatus>(HelperStatus::not_found); };
    EXPECT_FALSE(session_->reconcile().connected);

    // The newer start then goes through as usual.
    backend_->on_start = [](const std::string&) {
        return TunResult<StartReply>(ScriptedBackend::start_reply(200));
    };
    ASSERT_TRUE(newer.has_value());
    // The roll-back left the newer ticket valid: it starts normally and its pid 200 becomes the
    // held tunnel.
    auto second = session_->start(*newer, "{}", StartContext{"p2", "名称", {}});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(session_->reconcile(), (ReconcileResult{true, 200}));
    EXPECT_TRUE(notices().empty());
}

// The caller sees the cancellation and not the time-out of the stop that followed it. The failed
// stop shows up as a second warning, after the one that announces the roll-back.
TEST_F(SessionTest, AFailedRollBackStopIsOnlyLogged) {
    backend_->on_start = [&](const std::string&) {
        (void)session_->record_intent("p2");
        return TunResult<StartReply>(ScriptedBackend::start_reply(100));
    };
    backend_->on_stop_session = [](std::chrono::milliseconds) {
        return TunResult<void>(std::unexpected(ScriptedBackend::timed_out()));
    };
    auto reply = connect("p1");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code(), TunErrorCode::cancelled);
    const auto warns = session_logs(Level::warn);
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[1].message, "取消后补停失败：Zorl 特权服务没有在限定时间内回复");
}

// Once a newer start is with the service, a stop from the older one could hit the newer tunnel.
// The service replaces the old instance when it handles the newer start, so the older start
// returns cancelled and sends no stop.
TEST_F(SessionTest, AStartOvertakenByANewerStartThatWentOutLeavesTheTunnelToIt) {
    // The first reply comes back while the newer start is already with the service.
    Gate newer_sent;
    Gate release_newer;
    zorl::base::Task<TunResult<StartReply>> second;
    // Counts the starts from two threads: the first call takes the branch that launches the second
    // connect, the other call takes the path below it.
    std::atomic<int> starts{0};
    backend_->on_start = [&](const std::string&) {
        if (starts.fetch_add(1) == 0) {
            // The order is forced by the gates. This handler launches the connect of "p2" on
            // another thread and waits until that start has reached the backend; just then does it
            // answer with pid 100. The second call opens newer_sent and blocks on release_newer,
            // so it is still unanswered when the first reply is handled.
            second = zorl::base::spawn([this] { return connect("p2"); });
            newer_sent.wait();
            return TunResult<StartReply>(ScriptedBackend::start_reply(100));
        }
        newer_sent.open();
        release_newer.wait();
        return TunResult<StartReply>(ScriptedBackend::start_reply(200));
    };
    auto first = connect("p1");
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), TunClientError(TunErrorCode::cancelled, cancelled_text));
    EXPECT_EQ(session_logs(Level::warn),
              (std::vector<CapturedRecord>{
                  {Level::warn, std::string(session_target),
                   "启动已被取代，交给新连接的替换语义收掉旧实例 pid=100 config=p1"}}));

    // Opened after the first start has returned and its warning was checked, which proves that the
    // decision did not depend on the newer start's outcome.
    release_newer.open();
    auto newer = second.get();
    ASSERT_TRUE(newer.has_value());
    EXPECT_EQ(backend_->count("stop_session"), 0u);
    // Pid 200 is held although pid 100 was answered first; the cancelled reply was not stored.
    EXPECT_EQ(session_->reconcile(), (ReconcileResult{true, 200}));
}

// Here the newer start is no longer out when the old reply arrives: its reply is already stored.
// The late reply for pid 100 must neither overwrite it nor cause a stop, so the session has to
// remember that a newer start went out, not merely whether one is pending.
TEST_F(SessionTest, AStartOvertakenByANewerStartThatFinishedDoesNotStopTheNewerTunnel) {
    // The newer connect ran from start to end while the first waited for its reply.
    std::atomic<int> starts{0};
    backend_->on_start = [&](const std::string&) {
        if (starts.fetch_add(1) == 0) {
            // A complete connect runs nested in the first one, on the same thread. Its own call of
            // this handler sees the counter at 1 and answers with pid 200.
            EXPECT_TRUE(connect("p2").has_value());
            return TunResult<StartReply>(ScriptedBackend::start_reply(100));
        }
        return TunResult<StartReply>(ScriptedBackend::start_reply(200));
    };
    auto first = connect("p1");
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().code(), TunErrorCode::cancelled);
    EXPECT_EQ(backend_->count("stop_session"), 0u);
    EXPECT_EQ(session_->reconcile(), (ReconcileResult{true, 200}));
    EXPECT_EQ(session_->clash_api(), ScriptedBackend::start_reply(200).clash_api);
}

// ---------------------------------------------------------------- stop

TEST_F(SessionTest, StopOutcomes) {
    // The cases show when a missing service counts as a successful stop: when the session holds no
    // tunnel and no start has been left without an answer. A time-out is a failure even with
    // nothing held, because it does not show that the service is gone.
    struct Case {
        const char* name;
        bool connected_first;      // a tunnel is held
        bool start_sent_and_lost;  // a start went out but its reply never came
        std::optional<TunClientError> stop_error;
        bool succeeds;
        bool connected_after;
    };
    const Case cases[] = {
        {"held tunnel stopped", true, false, std::nullopt, true, false},
        {"nothing held, service missing", false, false, ScriptedBackend::helper_missing(), true,
         false},
        {"held tunnel, service missing", true, false, ScriptedBackend::helper_missing(), false,
         true},
        {"start in flight, service missing", false, true, ScriptedBackend::helper_missing(), false,
         false},
        {"nothing held, time-out", false, false, ScriptedBackend::timed_out(), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new backend and session per case, since a lost start or a held tunnel would change
        // what the next case expects.
        auto backend = std::make_shared<ScriptedBackend>();
        TunSession session(backend, "scripted",
                           TunSession::Options{.clock = [this] { return clock_.now(); }});
        if (c.connected_first) {
            // No clear_intent is needed here, because a successful start settles its own ticket.
            StartTicket t = session.record_intent("p1");
            ASSERT_TRUE(session.start(t, "{}", StartContext{"p1", "", {}}).has_value());
        }
        if (c.start_sent_and_lost) {
            // A time-out leaves it open whether the service started the tunnel, so the session has
            // to treat the start as possibly running even after its intent is cleared.
            backend->on_start = [](const std::string&) {
                return TunResult<StartReply>(std::unexpected(ScriptedBackend::timed_out()));
            };
            StartTicket t = session.record_intent("p1");
            ASSERT_FALSE(session.start(t, "{}", StartContext{"p1", "", {}}).has_value());
            session.clear_intent(t);
        }
        backend->on_stop_session = [&](std::chrono::milliseconds) {
            return c.stop_error ? TunResult<void>(std::unexpected(*c.stop_error))
                                : TunResult<void>();
        };
        auto stopped = session.stop(10s);
        EXPECT_EQ(stopped.has_value(), c.succeeds);
        if (!c.succeeds) {
            EXPECT_EQ(stopped.error(), *c.stop_error);
        }
        // The caller's limit of 10 s reaches the backend unchanged, and the stop is sent even when
        // nothing is held.
        EXPECT_EQ(backend->count("stop_session 10000ms"), 1u);
        // Within the confirmation interval reconcile answers from what the session holds.
        backend->on_helper_status = [] {
            return TunResult<HelperStatus>(HelperStatus::not_registered);
        };
        // Pid 100 is the default start answer. It stays held after a stop that could not reach the
        // service, so the user can still see the connection and try again; after a successful
        // stop, or with nothing held before, the result is empty.
        EXPECT_EQ(session.reconcile(),
                  c.connected_after ? (ReconcileResult{true, 100}) : (ReconcileResult{}));
        if (c.connected_after) {
            EXPECT_EQ(session.clash_api(), ScriptedBackend::start_reply(100).clash_api);
        }
    }
}

// With the service gone, a stop fails only while a tunnel of the client may still run: a
// start whose answer never came or could not be read, not one that the service refused.
TEST_F(SessionTest, AStartThatTheServiceRefusedLeavesNothingForAStopToMiss) {
    const TunClientError refused =
        TunClientError::refused(std::string("config_invalid"), std::string("配置校验失败"));
    // The service did answer, but the answer could not be read, so a tunnel may be running. This
    // is a local error and must not be treated like a refusal, which says that nothing was
    // started.
    const TunClientError unreadable = TunClientError::local(
        TunErrorCode::transport_error, "特权服务返回了无法识别的启动结果", "missing field `pid`");
    using Step = std::function<void(TunSession&, ScriptedBackend&)>;
    // Builds a step that performs one connect with a fixed answer. The answer is copied into the
    // step and again into the handler, because the handler stays installed in the backend after
    // the step has returned.
    const auto start_answered = [](TunResult<StartReply> answer) -> Step {
        return [answer](TunSession& session, ScriptedBackend& backend) {
            backend.on_start = [answer](const std::string&) { return answer; };
            StartTicket t = session.record_intent("p1");
            (void)session.start(t, "{}", StartContext{"p1", "", {}});
            session.clear_intent(t);
        };
    };
    const Step refused_start = start_answered(std::unexpected(refused));
    const Step lost_start = start_answered(std::unexpected(ScriptedBackend::timed_out()));
    const Step unreadable_start = start_answered(std::unexpected(unreadable));
    const Step started = start_answered(ScriptedBackend::start_reply(100));
    // Advancing by 5 s makes the held confirmation old, so reconcile asks for the status and
    // learns that the tunnel has ended.
    const Step ended_by_itself = [this](TunSession& session, ScriptedBackend& backend) {
        backend.on_status = [] { return TunResult<TunSnapshot>(ScriptedBackend::not_running()); };
        clock_.advance(5s);
        ASSERT_FALSE(session.reconcile().connected);
    };
    // The default stop handler succeeds, so this step settles whatever earlier starts may have
    // left running.
    const Step stopped = [](TunSession& session, ScriptedBackend&) {
        ASSERT_TRUE(session.stop(10s).has_value());
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool stop_succeeds;
    };
    // A refusal speaks for its own start and for no earlier one. After "lost, then refused" the
    // lost start is still open and the stop fails; with a successful stop between the two, the
    // doubt is gone before the refusal comes and the stop succeeds. An unreadable answer behaves
    // like a lost one.
    const std::vector<Case> cases = {
        {"refused", {refused_start}, true},
        {"tunnel ended by itself, then a start refused",
         {started, ended_by_itself, refused_start},
         true},
        {"lost, stopped, then refused", {lost_start, stopped, refused_start}, true},
        {"lost, then refused", {lost_start, refused_start}, false},
        {"answer unreadable", {unreadable_start}, false},
        {"answer unreadable, then refused", {unreadable_start, refused_start}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<ScriptedBackend>();
        TunSession session(backend, "scripted",
                           TunSession::Options{.clock = [this] { return clock_.now(); }});
        for (const Step& step : c.steps) step(session, *backend);
        // The status handler would report that no tunnel runs, yet this reconcile does not settle
        // a lost or unreadable start: the cases that contain one still expect the later stop to
        // fail.
        ASSERT_FALSE(session.reconcile().connected);

        // The service is gone.
        backend->on_helper_status = [] {
            return TunResult<HelperStatus>(HelperStatus::not_registered);
        };
        backend->on_stop_session = [](std::chrono::milliseconds) {
            return TunResult<void>(std::unexpected(ScriptedBackend::helper_missing()));
        };
        // Success here means that the session knew of nothing that could still run, as the service
        // itself answers that it is missing.
        auto stop = session.stop(10s);
        EXPECT_EQ(stop.has_value(), c.stop_succeeds);
        if (!c.stop_succeeds) {
            EXPECT_EQ(stop.error(), ScriptedBackend::helper_missing());
        }
        EXPECT_FALSE(session.reconcile().connected);
    }
}

// A refusal says nothing of another start whose answer is still out.
TEST_F(SessionTest, ARefusedStartLeavesAnotherStartThatIsStillOutInFlight) {
    Gate first_sent;
    Gate answer_first;
    std::atomic<int> starts{0};
    // The first call holds the start of "p1" inside the backend until the test opens answer_first;
    // the second call, for "p2", is refused at once.
    backend_->on_start = [&](const std::string&) {
        if (starts.fetch_add(1) == 0) {
            first_sent.open();
            answer_first.wait();
            return TunResult<StartReply>(std::unexpected(ScriptedBackend::timed_out()));
        }
        return TunResult<StartReply>(std::unexpected(
            TunClientError::refused(std::string("config_invalid"), std::string("配置校验失败"))));
    };
    auto first = zorl::base::spawn([this] { return connect("p1"); });
    // Without this wait the start of "p2" could reach the backend first and take the branch meant
    // for "p1".
    first_sent.wait();
    ASSERT_FALSE(connect("p2").has_value());

    backend_->on_stop_session = [](std::chrono::milliseconds) {
        return TunResult<void>(std::unexpected(ScriptedBackend::helper_missing()));
    };
    // The refusal of "p2" is known by now, but "p1" is still unanswered, so a missing service
    // cannot count as a successful stop.
    EXPECT_FALSE(session_->stop(10s).has_value());
    answer_first.open();
    EXPECT_FALSE(first.get().has_value());
    EXPECT_FALSE(session_->stop(10s).has_value());  // its answer never came
}

// A stop that found the service missing and failed.
void expect_fails_as_missing(const TunResult<void>& stopped) {
    EXPECT_FALSE(stopped.has_value());
    // The error may be read only when there is no value, and EXPECT_FALSE does not leave the
    // function.
    if (!stopped) {
        EXPECT_EQ(stopped.error(), ScriptedBackend::helper_missing());
    }
}

// Once the service answers again, a stop settles whatever may have run: after it, a stop that
// finds the service missing has nothing left to stop.
void expect_a_stop_of_the_service_settles(TunSession& session, std::atomic<bool>& service_back) {
    // The caller's stop handler has to read this flag: true lets a stop succeed, false makes it
    // answer that the helper is missing. The second stop therefore succeeds because of what the
    // session remembers from the first, not because of the backend.
    service_back = true;
    EXPECT_TRUE(session.stop(10s).has_value());
    service_back = false;
    EXPECT_TRUE(session.stop(10s).has_value());
    EXPECT_FALSE(session.reconcile().connected);
}

// While a cancelled start still settles the tunnel that the service started for it (stops it
// again, or leaves it to the newer start), a refusal of the newer start says nothing of that
// tunnel: a stop that cannot reach the service in that moment fails, and so does one after
// the tunnel was left behind, until a stop reaches the service.
TEST_F(SessionTest, AStopWithTheServiceMissingFailsWhileACancelledStartSettlesItsTunnel) {
    const TunClientError refused =
        TunClientError::refused(std::string("config_invalid"), std::string("配置校验失败"));
    struct Case {
        const char* name;
        bool newer_sent_first;  // the newer start went out before the first reply came
        std::string warn;
    };
    const Case cases[] = {
        {"rolled back", false, "启动被取消，停掉 helper 刚拉起的实例 pid=100 config=p1"},
        {"left to the newer start", true,
         "启动已被取代，交给新连接的替换语义收掉旧实例 pid=100 config=p1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The log capture belongs to the fixture and outlives a case, and the first warning of
        // each case is compared below.
        logs_.clear();
        auto backend = std::make_shared<ScriptedBackend>();
        // Empty unless the case sets it further down. The session's hook tests it first, since
        // calling an empty std::function throws.
        std::function<void()> at_cancelled_reply;
        TunSession session(backend, "scripted",
                           TunSession::Options{.clock = [this] { return clock_.now(); },
                                               .on_cancelled_reply =
                                                   [&] {
                                                       if (at_cancelled_reply) at_cancelled_reply();
                                                   }});
        std::optional<StartTicket> newer;
        zorl::base::Task<TunResult<StartReply>> newer_task;
        Gate newer_sent;
        Gate answer_newer;
        std::atomic<int> starts{0};
        backend->on_start = [&](const std::string&) -> TunResult<StartReply> {
            // The first call belongs to "p1". Depending on the case, the newer connect is already
            // waiting in this handler when pid 100 is answered, or it has recorded nothing but its
            // intent.
            if (starts.fetch_add(1) == 0) {
                if (c.newer_sent_first) {
                    newer_task = zorl::base::spawn([&] { return connect_on(session, "p2"); });
                    newer_sent.wait();
                } else {
                    newer = session.record_intent("p2");
                }
                return ScriptedBackend::start_reply(100);
            }
            // When the newer start is sent from the roll-back stop, answer_newer is already open,
            // so the wait below returns at once.
            newer_sent.open();
            answer_newer.wait();
            return std::unexpected(refused);
        };
        // The newer start is refused, then the service is found missing.
        std::optional<TunResult<void>> stop_meanwhile;
        // The refusal has to be complete before the stop goes out. From then on the cancelled
        // start's tunnel is the one thing that can still be running, so it alone decides whether
        // the stop may succeed.
        const auto refuse_newer_then_stop = [&] {
            answer_newer.open();
            if (c.newer_sent_first) {
                EXPECT_EQ(newer_task.get().error(), refused);
            } else {
                // In the roll-back case the newer start runs on this thread, from inside the
                // handler of the roll-back stop.
                EXPECT_EQ(session.start(*newer, "{}", StartContext{"p2", "", {}}).error(), refused);
                session.clear_intent(*newer);
            }
            // Kept for later instead of checked here, so the test can also see that this point was
            // reached at all.
            stop_meanwhile = session.stop(10s);
        };
        std::atomic<bool> service_back{false};
        std::atomic<int> stops{0};
        backend->on_stop_session = [&](std::chrono::milliseconds) -> TunResult<void> {
            // In the roll-back case call 0 is the session's own stop; the stop nested in it is
            // call 1 and finds the helper missing, and so does the stop after the connect, call 2.
            // When the tunnel is left to the newer start there is no roll-back stop, and call 0
            // already belongs to the test.
            if (stops.fetch_add(1) == 0 && !c.newer_sent_first) {
                // The roll-back stop is with the service.
                refuse_newer_then_stop();
                // The roll-back stop itself times out, so the fate of pid 100 stays unknown after
                // the first start has returned.
                return std::unexpected(ScriptedBackend::timed_out());
            }
            if (service_back) return {};
            return std::unexpected(ScriptedBackend::helper_missing());
        };
        // With the newer start already out no roll-back stop is sent, so the session's hook for a
        // cancelled reply provides the moment to refuse the newer start and to stop.
        if (c.newer_sent_first) at_cancelled_reply = refuse_newer_then_stop;

        auto first = connect_on(session, "p1");
        EXPECT_EQ(first.error(), TunClientError(TunErrorCode::cancelled, cancelled_text));
        const auto warns = session_logs(Level::warn);
        EXPECT_FALSE(warns.empty());
        if (!warns.empty()) {
            EXPECT_EQ(warns.front().message, c.warn);
        }
        EXPECT_TRUE(stop_meanwhile.has_value());
        if (stop_meanwhile) {
            expect_fails_as_missing(*stop_meanwhile);
        }
        // The cancelled start has returned by now, but nothing has confirmed the end of its
        // tunnel, so the stop fails as it did in the middle of it.
        expect_fails_as_missing(session.stop(10s));
        expect_a_stop_of_the_service_settles(session, service_back);
    }
}

// A stop that succeeded speaks for the tunnels that the service ran when it went out, not
// for a start that goes out while it runs: until that start's outcome is known, a stop that
// cannot reach the service fails. This holds for a stop and for the roll-back stop of a
// cancelled start.
TEST_F(SessionTest, AStopThatSucceededLeavesAStartThatWentOutMeanwhileToALaterStop) {
    const TunClientError refused =
        TunClientError::refused(std::string("config_invalid"), std::string("配置校验失败"));
    enum class Answer {
        lost_during,  // the start's answer is lost while the stop is with the service
        lost_after,   // ... after the stop succeeded
        refused_late  // the service refuses the start only after the later stop
    };
    struct Case {
        const char* name;
        bool rollback;  // the stop is the roll-back of a cancelled start
        Answer answer;
    };
    const Case cases[] = {
        {"stop, answer lost meanwhile", false, Answer::lost_during},
        {"stop, answer lost afterwards", false, Answer::lost_after},
        {"stop, start still out", false, Answer::refused_late},
        {"roll-back, answer lost meanwhile", true, Answer::lost_during},
        {"roll-back, answer lost afterwards", true, Answer::lost_after},
        {"roll-back, start still out", true, Answer::refused_late},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<ScriptedBackend>();
        TunSession session(backend, "scripted",
                           TunSession::Options{.clock = [this] { return clock_.now(); }});
        std::optional<StartTicket> newer;
        zorl::base::Task<TunResult<StartReply>> newer_task;
        Gate newer_sent;
        Gate answer_newer;
        std::atomic<int> starts{0};
        backend->on_start = [&](const std::string&) -> TunResult<StartReply> {
            // In the cases without a roll-back the counter is not touched and the one start that
            // goes out takes the path below.
            if (c.rollback && starts.fetch_add(1) == 0) {
                // A newer connect cancels the first start before its own start goes out.
                newer = session.record_intent("p2");
                return ScriptedBackend::start_reply(100);
            }
            newer_sent.open();
            answer_newer.wait();
            if (c.answer == Answer::refused_late) return std::unexpected(refused);
            return std::unexpected(ScriptedBackend::timed_out());
        };
        std::atomic<bool> service_back{false};
        std::atomic<int> stops{0};
        backend->on_stop_session = [&](std::chrono::milliseconds) -> TunResult<void> {
            // The first stop is the caller's or the roll-back's, depending on the case. It
            // succeeds, but not before a newer start has reached the backend. Its success
            // therefore covers what ran when it was sent, and the session must keep the newer
            // start open.
            if (stops.fetch_add(1) == 0) {
                // The newer start goes out while the stop is with the service.
                if (!newer) newer = session.record_intent("p2");
                newer_task = zorl::base::spawn([&] {
                    auto reply = session.start(*newer, "{}", StartContext{"p2", "", {}});
                    session.clear_intent(*newer);
                    return reply;
                });
                newer_sent.wait();
                // Waiting for the task makes sure that the session has handled the lost answer
                // before the stop returns its success. A session that forgot all open starts on
                // that success would lose this one.
                if (c.answer == Answer::lost_during) {
                    answer_newer.open();
                    newer_task.wait();
                }
                return {};
            }
            if (service_back) return {};
            return std::unexpected(ScriptedBackend::helper_missing());
        };

        if (c.rollback) {
            EXPECT_EQ(connect_on(session, "p1").error().code(), TunErrorCode::cancelled);
        } else {
            EXPECT_TRUE(session.stop(10s).has_value());
        }
        // Here the stop has already returned when the start loses its answer, so the doubt arises
        // after the success.
        if (c.answer == Answer::lost_after) answer_newer.open();
        // The task is not joined for a late refusal: its start is still blocked in the backend,
        // and getting the result now would hang.
        if (c.answer != Answer::refused_late) {
            EXPECT_EQ(newer_task.get().error(), ScriptedBackend::timed_out());
        }
        // Either the newer start's answer was lost or it has not come yet; a missing service is a
        // failure in both states.
        expect_fails_as_missing(session.stop(10s));
        // Once the refusal arrives, the start is known to have left nothing behind. The same stop
        // that failed a moment ago then succeeds with the service still missing.
        if (c.answer == Answer::refused_late) {
            answer_newer.open();
            EXPECT_EQ(newer_task.get().error(), refused);
            // Refused: the service runs nothing of it.
            EXPECT_TRUE(session.stop(10s).has_value());
            EXPECT_FALSE(session.reconcile().connected);
        } else {
            // A second failing stop shows that a failed one does not clear the doubt.
            expect_fails_as_missing(session.stop(10s));
            expect_a_stop_of_the_service_settles(session, service_back);
        }
    }
}

// A roll-back stop that fails or throws leaves it unknown whether the cancelled start's tunnel
// still runs. The newer start that the service then refuses says nothing of that tunnel: a stop
// that finds the service missing fails, until a stop reaches the service.
TEST_F(SessionTest, AFailedRollBackStopLeavesTheTunnelUnknownUntilAStopSucceeds) {
    const TunClientError refused =
        TunClientError::refused(std::string("config_invalid"), std::string("配置校验失败"));
    struct Case {
        const char* name;
        bool throws;  // the roll-back stop throws rather than fails
    };
    const Case cases[] = {
        {"roll-back stop fails", false},
        {"roll-back stop throws", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<ScriptedBackend>();
        TunSession session(backend, "scripted",
                           TunSession::Options{.clock = [this] { return clock_.now(); }});
        // A newer connect cancels the first start before its own start goes out.
        std::optional<StartTicket> newer;
        backend->on_start = [&](const std::string&) {
            newer = session.record_intent("p2");
            return TunResult<StartReply>(ScriptedBackend::start_reply(100));
        };
        backend->on_stop_session = [&](std::chrono::milliseconds) -> TunResult<void> {
            // An exception is not turned into an error result: it leaves start and reaches the
            // caller. The session still has to remember that pid 100 may be running.
            if (c.throws) throw std::runtime_error("pipe broke");
            return std::unexpected(ScriptedBackend::timed_out());
        };
        // The three steps are written out instead of using connect_on, because an exception from
        // start would skip its clear_intent.
        StartTicket first = session.record_intent("p1");
        if (c.throws) {
            EXPECT_THROW((void)session.start(first, "{}", StartContext{"p1", "", {}}),
                         std::runtime_error);
        } else {
            EXPECT_EQ(session.start(first, "{}", StartContext{"p1", "", {}}).error(),
                      TunClientError(TunErrorCode::cancelled, cancelled_text));
        }
        session.clear_intent(first);

        // The newer start is refused once the roll-back has ended: no start is out any more.
        backend->on_start = [&](const std::string&) {
            return TunResult<StartReply>(std::unexpected(refused));
        };
        ASSERT_TRUE(newer.has_value());
        EXPECT_EQ(session.start(*newer, "{}", StartContext{"p2", "", {}}).error(), refused);
        session.clear_intent(*newer);
        EXPECT_FALSE(session.has_intent());

        std::atomic<bool> service_back{false};
        // From here a stop finds the helper missing until service_back is set. The failing or
        // throwing roll-back handler has done its part and is replaced.
        backend->on_stop_session = [&](std::chrono::milliseconds) -> TunResult<void> {
            if (service_back) return {};
            return std::unexpected(ScriptedBackend::helper_missing());
        };
        // Both starts are over and the last one was refused, so this failure can come only from
        // the tunnel whose roll-back did not succeed.
        expect_fails_as_missing(session.stop(10s));
        expect_a_stop_of_the_service_settles(session, service_back);
    }
}

// A failed status query of the helper turns into the plain value unsupported, whereas an error of
// flush_dns reaches the caller with its text unchanged.
TEST_F(SessionTest, HelperStatusAndPassThroughOperations) {
    EXPECT_EQ(session_->helper_status(), HelperStatus::enabled);
    backend_->on_helper_status = [] {
        return TunResult<HelperStatus>(std::unexpected(ScriptedBackend::helper_missing()));
    };
    EXPECT_EQ(session_->helper_status(), HelperStatus::unsupported);

    backend_->on_flush_dns = [] {
        return TunResult<void>(std::unexpected(TunClientError(
            TunErrorCode::internal, "刷新 DNS 缓存失败：ipconfig 返回 exit code: 1")));
    };
    auto flushed = session_->flush_dns();
    ASSERT_FALSE(flushed.has_value());
    EXPECT_EQ(flushed.error().message(), "刷新 DNS 缓存失败：ipconfig 返回 exit code: 1");
    EXPECT_TRUE(session_->post_stop_hook().has_value());
    // The id is the string given to the constructor; the session does not ask the backend for it.
    EXPECT_EQ(session_->backend_id(), "scripted");
}

// ---------------------------------------------------------------- reconcile

TEST_F(SessionTest, ATunnelThatEndedAtTheServiceIsDroppedAndTheListenerToldOnce) {
    ASSERT_TRUE(connect("p1").has_value());
    // Without this step the start's confirmation would still be fresh and reconcile would answer
    // connected without asking.
    clock_.advance(5s);
    backend_->forget_calls();
    // The service runs no tunnel any more.
    EXPECT_EQ(session_->reconcile(), ReconcileResult{});
    // Pid 100 comes from the default start answer and is still named in the notice, although the
    // session has dropped the tunnel.
    EXPECT_EQ(notices(), (std::vector<TunExitNotice>{{1, 100, false, "runtime_exited"}}));
    EXPECT_EQ(session_logs(Level::warn),
              (std::vector<CapturedRecord>{{Level::warn, std::string(session_target),
                                            "TUN 后端报告运行时已退出，连接状态回到未连接"}}));
    EXPECT_EQ(session_->clash_api(), std::nullopt);
    EXPECT_EQ(session_->since(), std::nullopt);

    // Later reconciles answer not connected without another notice or warn line.
    EXPECT_EQ(session_->reconcile(), ReconcileResult{});
    EXPECT_EQ(notices().size(), 1u);
    EXPECT_EQ(session_logs(Level::warn).size(), 1u);
}

// The shared pointer serves as a probe for ownership: one count is held by the test and one by the
// copy inside the stored listener. Falling back to 1 shows that set_listener destroyed the old
// listener and what it had captured.
TEST_F(SessionTest, ANewListenerReplacesAndReleasesTheOldOne) {
    auto token = std::make_shared<int>(0);
    std::vector<std::string> heard;
    session_->set_listener(
        [token, &heard](const TunExitNotice& n) { heard.push_back("old " + n.reason); });
    EXPECT_EQ(token.use_count(), 2);
    session_->set_listener(
        [&heard](const TunExitNotice& n) { heard.push_back("new " + n.reason); });
    EXPECT_EQ(token.use_count(), 1);

    ASSERT_TRUE(connect("p1").has_value());
    clock_.advance(5s);
    EXPECT_EQ(session_->reconcile(), ReconcileResult{});
    EXPECT_EQ(heard, (Strings{"new runtime_exited"}));
}

// The status answer says that no tunnel runs while the session is stopping it. That end is
// expected, so the tunnel is dropped without a notice; otherwise a normal disconnect would look
// like a crash to the listener.
TEST_F(SessionTest, ATunnelThatEndsDuringTheSessionsOwnStopIsNotReported) {
    ASSERT_TRUE(connect("p1").has_value());
    clock_.advance(5s);
    backend_->on_stop_session = [this](std::chrono::milliseconds) {
        // A watch looks while the stop is with the service.
        EXPECT_EQ(session_->reconcile(), ReconcileResult{});
        return TunResult<void>();
    };
    ASSERT_TRUE(session_->stop(10s).has_value());
    // Proves that the nested reconcile did ask the service, so the missing notice is not merely
    // the result of a fresh confirmation.
    EXPECT_EQ(backend_->count("status"), 1u);
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(session_->reconcile(), ReconcileResult{});
}

// A status query that is refused with this code is not treated like other failures: the service
// has said that the tunnel is ending, so the session drops it at once and gives a reason different
// from that of a runtime that exited.
TEST_F(SessionTest, AServiceGoingDownDropsTheTunnelWithItsOwnReason) {
    ASSERT_TRUE(connect("p1").has_value());
    clock_.advance(5s);
    backend_->on_status = [] {
        return TunResult<TunSnapshot>(std::unexpected(ScriptedBackend::precondition_refusal()));
    };
    EXPECT_EQ(session_->reconcile(), ReconcileResult{});
    EXPECT_EQ(notices(), (std::vector<TunExitNotice>{{1, 100, false, "helper_shutting_down"}}));
    EXPECT_EQ(session_logs(Level::warn),
              (std::vector<CapturedRecord>{
                  {Level::warn, std::string(session_target),
                   "TUN 后端报告租约已断开、隧道即将停止，连接状态回到未连接：租约已断开"}}));
}

// A time-out says nothing about the tunnel, so the connection is kept. The failed query also
// restarts the waiting time: 4.9 s later no request goes out, and at 5 s the second one does.
// Without that, each reconcile would wait for an unresponsive service again.
TEST_F(SessionTest, AFailedStatusQueryKeepsTheTunnelAndAsksAgainAfterFiveSeconds) {
    ASSERT_TRUE(connect("p1").has_value());
    clock_.advance(5s);
    backend_->forget_calls();
    backend_->on_status = [] {
        return TunResult<TunSnapshot>(std::unexpected(ScriptedBackend::timed_out()));
    };
    EXPECT_EQ(session_->reconcile(), (ReconcileResult{true, 100}));
    EXPECT_EQ(
        session_logs(Level::debug),
        (std::vector<CapturedRecord>{
            {Level::debug, std::string(session_target),
             "复核 TUN 状态失败，暂时保留已连接（下次再试）：Zorl 特权服务没有在限定时间内回复"}}));
    clock_.advance(4900ms);
    EXPECT_EQ(session_->reconcile(), (ReconcileResult{true, 100}));
    EXPECT_EQ(backend_->count("status"), 1u);
    clock_.advance(100ms);
    EXPECT_EQ(session_->reconcile(), (ReconcileResult{true, 100}));
    EXPECT_EQ(backend_->count("status"), 2u);
    EXPECT_TRUE(notices().empty());
}

TEST_F(SessionTest, AStatusAnswerDoesNotUndoAStopThatRanMeanwhile) {
    ASSERT_TRUE(connect("p1").has_value());
    clock_.advance(5s);
    // The stop completes while the status request is out, so the answer "running" describes a
    // moment before the stop. Storing it would bring a stopped tunnel back as connected.
    backend_->on_status = [this] {
        EXPECT_TRUE(session_->stop(10s).has_value());
        return TunResult<TunSnapshot>(ScriptedBackend::running(100));
    };
    EXPECT_EQ(session_->reconcile(), ReconcileResult{});
    // Without this, the next reconcile could probe the service again, and the status handler above
    // would still report pid 100 as running.
    backend_->on_helper_status = [] {
        return TunResult<HelperStatus>(HelperStatus::not_registered);
    };
    EXPECT_EQ(session_->reconcile(), ReconcileResult{});
    EXPECT_TRUE(notices().empty());
}

// A start whose reply is stored while the session forgets an older tunnel keeps its reply,
// whichever path forgets it: reconcile dropping a tunnel that ended, the roll-back of a
// cancelled start, or a stop.
TEST_F(SessionTest, AReplyStoredWhileAnOlderTunnelIsForgottenIsKept) {
    // Pid 200 marks the newer tunnel and pid 100 the older one in all three blocks, so a reply
    // that was lost or mixed up shows in the pid and in the controller.
    const auto newer_reply = ScriptedBackend::start_reply(200);
    // The clock does not move after the newer start, so reconcile answers from the stored reply
    // without a status request.
    const auto expect_holds_newer = [&](TunSession& session) {
        EXPECT_EQ(session.reconcile(), (ReconcileResult{true, 200}));
        EXPECT_EQ(session.since(), newer_reply.since);
        EXPECT_EQ(session.clash_api(), newer_reply.clash_api);
    };
    // Runs a whole connect at the moment when the session is about to forget the older tunnel. The
    // handler is replaced first, so this start gets pid 200.
    const auto start_newer = [](TunSession& session, ScriptedBackend& backend) {
        backend.on_start = [](const std::string&) {
            return TunResult<StartReply>(ScriptedBackend::start_reply(200));
        };
        StartTicket t = session.record_intent("p2");
        EXPECT_TRUE(session.start(t, "{}", StartContext{"p2", "", {}}).has_value());
        session.clear_intent(t);
    };

    {
        SCOPED_TRACE("reconcile drops a tunnel that ended");
        auto backend = std::make_shared<ScriptedBackend>();
        // The hook needs the session, which does not exist yet while its options are built. The
        // pointer is set right after construction, and the hook reads it when a tunnel is dropped,
        // which is later.
        TunSession* self = nullptr;
        TunSession session(
            backend, "scripted",
            TunSession::Options{.clock = [this] { return clock_.now(); },
                                .on_dropped = [&] { start_newer(*self, *backend); }});
        self = &session;
        std::vector<TunExitNotice> told;
        session.set_listener([&](const TunExitNotice& n) { told.push_back(n); });
        StartTicket t = session.record_intent("p1");
        ASSERT_TRUE(session.start(t, "{}", StartContext{"p1", "", {}}).has_value());
        clock_.advance(5s);
        // This call reports the drop that it found, although the hook has stored a newer tunnel
        // before it returns; the next reconcile answers with pid 200.
        EXPECT_EQ(session.reconcile(), ReconcileResult{});
        // The notice names the tunnel that ended, pid 100, and not the one stored in the meantime.
        EXPECT_EQ(told, (std::vector<TunExitNotice>{{1, 100, false, "runtime_exited"}}));
        expect_holds_newer(session);
    }
    {
        SCOPED_TRACE("roll-back of a cancelled start");
        auto backend = std::make_shared<ScriptedBackend>();
        TunSession session(backend, "scripted",
                           TunSession::Options{.clock = [this] { return clock_.now(); }});
        std::optional<StartTicket> newer;
        backend->on_start = [&](const std::string&) {
            newer = session.record_intent("p2");
            return TunResult<StartReply>(ScriptedBackend::start_reply(100));
        };
        backend->on_stop_session = [&](std::chrono::milliseconds) {
            // The first start's handler has already returned when its roll-back stop runs, so the
            // handler can be replaced here.
            backend->on_start = [](const std::string&) {
                return TunResult<StartReply>(ScriptedBackend::start_reply(200));
            };
            // The newer start completes inside the roll-back stop. When that stop succeeds, the
            // session must forget what the cancelled start left and not the reply for pid 200.
            EXPECT_TRUE(session.start(*newer, "{}", StartContext{"p2", "", {}}).has_value());
            return TunResult<void>();
        };
        StartTicket t = session.record_intent("p1");
        EXPECT_FALSE(session.start(t, "{}", StartContext{"p1", "", {}}).has_value());
        session.clear_intent(t);
        expect_holds_newer(session);
    }
    {
        SCOPED_TRACE("stop");
        auto backend = std::make_shared<ScriptedBackend>();
        TunSession session(backend, "scripted",
                           TunSession::Options{.clock = [this] { return clock_.now(); }});
        StartTicket t = session.record_intent("p1");
        ASSERT_TRUE(session.start(t, "{}", StartContext{"p1", "", {}}).has_value());
        // The newer start begins after the stop went out, so the stop's success ends pid 100 while
        // pid 200 has to stay held.
        backend->on_stop_session = [&](std::chrono::milliseconds) {
            start_newer(session, *backend);
            return TunResult<void>();
        };
        EXPECT_TRUE(session.stop(10s).has_value());
        expect_holds_newer(session);
    }
}

// The service may run the tunnel under another process than the one started. Pid, start time and
// controller are then taken over together, so that the controller's secret matches the process
// that is running.
TEST_F(SessionTest, AHeldTunnelFollowsTheProcessThatTheServiceReports) {
    ASSERT_TRUE(connect("p1").has_value());
    clock_.advance(5s);
    const ClashApi api{"127.0.0.1:9555", "new-secret"};
    backend_->on_status = [&] {
        return TunResult<TunSnapshot>(ScriptedBackend::running(555, "2025-02-01T00:00:00Z", api));
    };
    EXPECT_EQ(session_->reconcile(), (ReconcileResult{true, 555}));
    EXPECT_EQ(session_->since(), "2025-02-01T00:00:00Z");
    EXPECT_EQ(session_->clash_api(), api);
    EXPECT_EQ(backend_->count("status"), 1u);
}

// A new session holds nothing, as after a restart of the client. The first read, here of the
// controller, already asks the service and takes over its tunnel; the two reads that follow need
// no further request.
TEST_F(SessionTest, TakesOverATunnelThatTheServiceStillRuns) {
    const ClashApi api{"127.0.0.1:9090", "s3cret"};
    backend_->on_status = [&] {
        return TunResult<TunSnapshot>(ScriptedBackend::running(300, "2025-01-31T08:00:00Z", api));
    };
    EXPECT_EQ(session_->clash_api(), api);
    EXPECT_EQ(session_->reconcile(), (ReconcileResult{true, 300}));
    EXPECT_EQ(session_->since(), "2025-01-31T08:00:00Z");
    // The take-over counts as a confirmation.
    EXPECT_EQ(backend_->calls(), (Strings{"helper_status", "status"}));
    EXPECT_TRUE(notices().empty());
}

TEST_F(SessionTest, TheServiceIsProbedForATunnelOncePerAppearance) {
    // The steps share one session, so each builds on the state that the earlier ones left.
    struct Step {
        HelperStatus helper;
        bool probe_fails;
        std::size_t statuses_after;  // status requests so far
    };
    const Step steps[] = {
        {HelperStatus::enabled, false, 1},         // first probe: no tunnel
        {HelperStatus::enabled, false, 1},         // not asked again
        {HelperStatus::enabled, false, 1},         //
        {HelperStatus::not_registered, false, 1},  // the service is seen stopped
        {HelperStatus::enabled, true, 2},          // asked again; the probe fails
        {HelperStatus::enabled, false, 3},         // a failed probe is retried
        {HelperStatus::enabled, false, 3},         // then quiet again
    };
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        backend_->on_helper_status = [&] { return TunResult<HelperStatus>(s.helper); };
        backend_->on_status = [&] {
            return s.probe_fails
                       ? TunResult<TunSnapshot>(std::unexpected(ScriptedBackend::timed_out()))
                       : TunResult<TunSnapshot>(ScriptedBackend::not_running());
        };
        // None of the steps finds a tunnel, so the result stays empty and the count of status
        // requests is what tells a probe from a quiet reconcile.
        EXPECT_EQ(session_->reconcile(), ReconcileResult{});
        EXPECT_EQ(backend_->count("status"), s.statuses_after);
    }
    // Seven reconciles and three probes leave one debug line, for the probe that failed; finding
    // no tunnel is not logged.
    EXPECT_EQ(session_logs(Level::debug),
              (std::vector<CapturedRecord>{
                  {Level::debug, std::string(session_target),
                   "探测 TUN 状态失败，暂不接手（下次再试）：Zorl 特权服务没有在限定时间内回复"}}));

    // A refusal because the service is going down is logged in its own words.
    logs_.clear();
    // The last step ended quiet, with the service already probed. Seeing it as not registered once
    // makes the next appearance count as new, so it is probed again and meets the refusal.
    backend_->on_helper_status = [] {
        return TunResult<HelperStatus>(HelperStatus::not_registered);
    };
    EXPECT_EQ(session_->reconcile(), ReconcileResult{});
    backend_->on_helper_status = [] { return TunResult<HelperStatus>(HelperStatus::enabled); };
    backend_->on_status = [] {
        return TunResult<TunSnapshot>(std::unexpected(ScriptedBackend::precondition_refusal()));
    };
    EXPECT_EQ(session_->reconcile(), ReconcileResult{});
    EXPECT_EQ(session_logs(Level::debug),
              (std::vector<CapturedRecord>{
                  {Level::debug, std::string(session_target),
                   "helper 报告租约已断开、隧道即将停止，暂不接手：租约已断开"}}));
}

TEST_F(SessionTest, ConcurrentStartsStopsAndReconcilesLeaveAConsistentSession) {
    // Starts, stops and watches race on several threads; afterwards one stop leaves the
    // session with nothing held and no intent.
    std::atomic<std::uint32_t> next_pid{1000};
    // The handlers are set before the tasks are spawned, because the backend does not lock them.
    // Each start gets a pid of its own, and the short sleep gives stops and newer intents time to
    // overtake it.
    backend_->on_start = [&](const std::string&) {
        std::this_thread::sleep_for(1ms);
        return TunResult<StartReply>(ScriptedBackend::start_reply(next_pid.fetch_add(1)));
    };
    backend_->on_status = [] { return TunResult<TunSnapshot>(ScriptedBackend::not_running()); };
    std::vector<zorl::base::Task<void>> tasks;
    for (int t = 0; t < 4; ++t) {
        // Four tasks run 25 operations each. The index t + i shifts the pattern between tasks:
        // task 0 begins with a connect, task 1 with a stop and task 2 with a reconcile, which adds
        // up to 34 connects, 33 stops and 33 reconciles.
        tasks.push_back(zorl::base::spawn([this, t] {
            for (int i = 0; i < 25; ++i) {
                switch ((t + i) % 3) {
                    case 0:
                        (void)connect("p" + std::to_string(t));
                        break;
                    case 1:
                        (void)session_->stop(10s);
                        break;
                    default:
                        // Five such steps, from whichever tasks, make a confirmation old, so some
                        // reconciles may ask for the status and drop a tunnel while others answer
                        // from stored state.
                        clock_.advance(1s);
                        (void)session_->reconcile();
                        break;
                }
            }
        }));
    }
    // All tasks must have ended before the final stop, or a late start could store a tunnel after
    // it.
    for (auto& task : tasks) task.get();
    ASSERT_TRUE(session_->stop(10s).has_value());
    EXPECT_FALSE(session_->has_intent());
    // Keeps the final checks from probing the service, so they show the session's own state.
    backend_->on_helper_status = [] {
        return TunResult<HelperStatus>(HelperStatus::not_registered);
    };
    EXPECT_EQ(session_->reconcile(), ReconcileResult{});
    EXPECT_EQ(session_->clash_api(), std::nullopt);
}

TEST(WindowsSession, UsesThePipeBackendAndDoesNotKeepTheRegistrar) {
    // Set before the registrar and the session are created, so that both are built under the test
    // identity.
    zorl::test::use_test_identity();
    auto registrar = HelperRegistrar::new_windows();
    auto session = TunSession::new_windows(registrar);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->backend_id(), "windows_pipe");
    // One owner is left, the test itself, so the session has not kept a reference to the registrar
    // after its construction.
    EXPECT_EQ(registrar.use_count(), 1);
    // No helper service is installed here: the helper counts as not registered, and a
    // reconcile with nothing held asks nothing further.
    EXPECT_EQ(session->helper_status(), HelperStatus::not_registered);
    EXPECT_EQ(session->reconcile(), ReconcileResult{});
    EXPECT_FALSE(session->has_intent());
}

}  // namespace
}  // namespace zorl_tun
