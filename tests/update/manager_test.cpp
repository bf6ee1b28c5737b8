// The update manager's state machine, events and commands, with a scripted updater.
#include "src/update/update.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "src/update/commands.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sync.hpp"
#include "tests/update/update_test_support.hpp"

namespace zorl_cli::update {
namespace {

using namespace std::chrono_literals;
using zorl::test::eventually;
using zorl::test::Gate;
using zorl::test::update::RecordingSink;
using zorl::test::update::ScriptedUpdater;

// Drives the update manager through checks, downloads and installs, and compares the snapshots,
// events and log lines that come out. A Harness joins the manager to a scripted updater, a
// recording sink and a clock the test moves by hand. A test first assigns the updater's on_check,
// on_download or on_install, then calls check or install. A download runs on after check has
// returned, so its result is read only after waiting for an event or polling the status.
// run_download replays a list of timed chunks through the same harness and collects what the
// progress tests compare.
Release sample_release() {
    Release r;
    r.version = "1.1.0";
    r.notes = "修复若干问题";
    r.url = "https://localhost/zorl-cli-1.1.0-setup.exe";
    r.signature = "c2ln";
    return r;
}

// The updater and the clock are shared pointers copied into the options, so the manager's
// callbacks hold them on their own. install_failed captures `this` instead, so a Harness must not
// be copied or moved and must outlive its installs.
struct Harness {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<ScriptedUpdater> updater = std::make_shared<ScriptedUpdater>();
    // Milliseconds on the manager's clock. It stands at 0 until a download script stores another
    // value, and it is atomic because that script and the test run on different threads.
    std::shared_ptr<std::atomic<long long>> now_ms = std::make_shared<std::atomic<long long>>(0);
    std::shared_ptr<UpdateManager> manager;
    // What the manager reported after each failed install: the text and the status then.
    std::vector<std::pair<std::string, std::string>> install_failures;

    Harness() {
        UpdateManager::Options o;
        o.current_version = "1.0.7";
        // Hands out the same updater however often the manager asks, so the call counters add up
        // over several checks of one harness.
        o.updater = [u = updater]() -> std::expected<std::shared_ptr<Updater>, std::string> {
            return u;
        };
        o.clock = [now = now_ms] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load()));
        };
        o.background_delay = 50ms;
        // The status is read inside the callback, so each pair shows the state the manager had
        // already reached when it reported. status() goes through `manager`, which is still null
        // until the constructor has finished.
        o.install_failed = [this](const std::string& failure) {
            install_failures.emplace_back(failure, status());
        };
        manager = std::make_shared<UpdateManager>(sink, o);
    }

    // Takes a fresh snapshot on each call, which lets `eventually` poll it.
    std::string status() { return std::string(status_name(snapshot(*manager).status)); }

    // A check that finds the sample release and a download that delivers `package`.
    void find_and_deliver(std::string package) {
        updater->on_check = [] { return std::optional<Release>(sample_release()); };
        // The package is captured by value because the lambda runs after this method has returned
        // and its parameter is gone.
        updater->on_download = [package](const Release&, const ChunkCallback& cb) {
            // One chunk with its own length as the total: "MZ package" is reported as 10 of 10
            // bytes.
            cb(package.size(), package.size());
            return std::expected<std::vector<std::uint8_t>, std::string>(
                std::vector<std::uint8_t>(package.begin(), package.end()));
        };
    }

    // Up to `ready` with `package`.
    void make_ready(std::string package = "MZ package") {
        find_and_deliver(std::move(package));
        // A failed ASSERT leaves only this method, not the test that called it.
        ASSERT_EQ(check(manager, true).status, AppUpdateStatus::downloading);
        ASSERT_TRUE(sink->wait_for("app-update-ready"));
        // The event comes from another thread, so its arrival alone is not taken as proof that a
        // snapshot already says ready; the status is polled as well.
        ASSERT_TRUE(eventually([&] { return status() == "ready"; }));
    }
};

TEST(UpdateManager, FreshStartAndSnapshotForm) {
    Harness h;
    // Comparing the dump fixes the order of the keys too, and shows that a field without a value
    // is written as null instead of being left out.
    EXPECT_EQ(commands::app_update_status(*h.manager).dump(),
              R"({"status":"idle","currentVersion":"1.0.7","version":null,"notes":null,)"
              R"("size":null,"percent":null,"error":null})");
    AppUpdateSnapshot s;
    s.status = AppUpdateStatus::downloading;
    s.current_version = "1.0.7";
    s.version = "1.1.0";
    s.size = 1000;
    // percent is a floating-point field, so 42 is written as 42.0, while size stays the integer
    // 1000.
    s.percent = 42;
    EXPECT_EQ(s.to_json().dump(),
              R"({"status":"downloading","currentVersion":"1.0.7","version":"1.1.0","notes":null,)"
              R"("size":1000,"percent":42.0,"error":null})");
}

TEST(UpdateManager, ManualCheckFailureIsShownAndTheNextCheckClearsIt) {
    zorl::test::LogCapture logs;
    Harness h;
    h.updater->on_check = [] { return std::unexpected(std::string("server unreachable")); };
    const auto reply = commands::app_update_check(h.manager, true);
    EXPECT_EQ(reply["status"], "error");
    EXPECT_EQ(reply["error"], "server unreachable");
    const auto failed = h.sink->named("app-update-failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].payload.dump(),
              R"({"code":"CHECK_FAILED","message":"server unreachable"})");
    bool warned = false;
    // Searches all records of this log target instead of taking the last one, so other lines
    // around the warning do not matter.
    for (const auto& r : logs.records_of("zorl_cli_lib::update")) {
        warned |= r.level == zorl::base::log::Level::warn &&
                  r.message == "应用更新：CHECK_FAILED：server unreachable";
    }
    EXPECT_TRUE(warned);

    // An empty optional is a successful check that found no release. It clears the earlier error
    // even though this second check is a background one.
    h.updater->on_check = [] { return std::optional<Release>(); };
    const auto next = commands::app_update_check(h.manager, false);
    EXPECT_EQ(next["status"], "idle");
    EXPECT_TRUE(next["error"].is_null());
}

TEST(UpdateManager, BackgroundCheckFailureStaysIdleSilentlyButIsLogged) {
    zorl::test::LogCapture logs;
    Harness h;
    h.updater->on_check = [] { return std::unexpected(std::string("status 404")); };
    // Waiting on the returned handle means the check is over, so the counter and the snapshot
    // below need no polling.
    background_check(h.manager).wait();
    EXPECT_EQ(h.updater->checks, 1);
    const auto s = snapshot(*h.manager);
    EXPECT_EQ(s.status, AppUpdateStatus::idle);
    EXPECT_EQ(s.error, std::nullopt);
    EXPECT_TRUE(h.sink->events().empty());
    // ASSERT, because back() on an empty list in the next statement would be undefined behaviour.
    ASSERT_FALSE(logs.records_of("zorl_cli_lib::update").empty());
    EXPECT_EQ(logs.records_of("zorl_cli_lib::update").back().message,
              "应用更新：CHECK_FAILED：status 404");
}

TEST(UpdateManager, UpdaterThatCannotBeBuiltFailsTheCheck) {
    // The real updater from settings without an endpoint (what every build without an update
    // address answers, shown as it stands in the settings view), and with a plain-HTTP one.
    for (const auto& [endpoint, part] :
         {std::pair<std::string, std::string>{"",
                                              "这个版本没有内置更新地址，不能在应用内检查更新。"},
          {"http://localhost/updates/zorl-cli/latest.json", "HTTPS"}}) {
        auto sink = std::make_shared<RecordingSink>();
        UpdateManager::Options o;
        // Here the factory itself returns the error, so the check fails before there is an updater
        // to ask.
        o.updater = [endpoint] {
            UpdaterSettings s;
            s.endpoint = endpoint;
            return build_updater(s, "1.0.7");
        };
        auto manager = std::make_shared<UpdateManager>(sink, o);
        const auto manual = check(manager, true);
        EXPECT_EQ(manual.status, AppUpdateStatus::error) << endpoint;
        // The lines below dereference the error, so the test stops here when there is none.
        ASSERT_TRUE(manual.error) << endpoint;
        // The empty endpoint must give exactly this sentence; for the plain-HTTP one it is enough
        // that the message mentions HTTPS.
        if (endpoint.empty()) {
            EXPECT_EQ(*manual.error, part);
        } else {
            EXPECT_NE(manual.error->find(part), std::string::npos) << *manual.error;
        }
        EXPECT_EQ(sink->named("app-update-failed").size(), 1u);
        EXPECT_EQ(sink->named("app-update-failed")[0].payload["code"], "CHECK_FAILED");
        EXPECT_EQ(sink->named("app-update-failed")[0].payload["message"], *manual.error);
        // The same failure in a background check takes the status from error back to idle, and the
        // event count stays at the 1 from the manual check.
        const auto background = check(manager, false);
        EXPECT_EQ(background.status, AppUpdateStatus::idle);
        EXPECT_EQ(sink->named("app-update-failed").size(), 1u);
    }
}

TEST(UpdateManager, ChecksWhileBusyReturnTheCurrentSnapshot) {
    Harness h;
    // Gates come in pairs: one tells the test that a step has begun, the other holds the step
    // there. The checks below therefore meet the manager in a known state and do not depend on
    // timing.
    Gate in_check, release_check;
    h.updater->on_check = [&] {
        in_check.open();
        release_check.wait();
        return std::optional<Release>(sample_release());
    };
    Gate download_started, finish_download;
    h.updater->on_download = [&](const Release&, const ChunkCallback&) {
        download_started.open();
        finish_download.wait();
        return std::expected<std::vector<std::uint8_t>, std::string>(
            std::vector<std::uint8_t>{'M', 'Z'});
    };
    // This check needs a thread of its own, because on_check blocks inside it until release_check
    // opens.
    std::thread first(
        [&] { EXPECT_EQ(check(h.manager, false).status, AppUpdateStatus::downloading); });
    in_check.wait();
    // Returns at once with `checking`, although the first check is still held at its gate.
    EXPECT_EQ(check(h.manager, true).status, AppUpdateStatus::checking);
    release_check.open();
    // The join succeeds while finish_download is still closed, so check returns without waiting
    // for the download it started.
    first.join();
    download_started.wait();
    const auto during = check(h.manager, true);
    EXPECT_EQ(during.status, AppUpdateStatus::downloading);
    EXPECT_EQ(during.version, "1.1.0");
    EXPECT_EQ(during.notes, "修复若干问题");
    finish_download.open();
    ASSERT_TRUE(h.sink->wait_for("app-update-ready"));
    ASSERT_TRUE(eventually([&] { return h.status() == "ready"; }));
    EXPECT_EQ(check(h.manager, true).status, AppUpdateStatus::ready);
    // check was called four times, but only the first call reached the updater.
    EXPECT_EQ(h.updater->checks, 1);
    EXPECT_EQ(h.updater->downloads, 1);
}

// Progress of one scripted download: each step is (ms since start, chunk length, total).
struct Step {
    long long at_ms;
    std::size_t chunk;
    // Empty means that no length was announced, which gives a null percent; 0 is an announced
    // length of zero and gives 0.0.
    std::optional<std::uint64_t> total;
};

struct ProgressRun {
    std::vector<nlohmann::ordered_json> percents;       // payload of each progress event
    std::vector<nlohmann::ordered_json> mid_snapshots;  // snapshot after each chunk
    AppUpdateSnapshot at_ready;
    // The names of all events in the order they were emitted, not only the progress ones.
    std::vector<std::string> order;
};

ProgressRun run_download(const std::vector<Step>& steps) {
    Harness h;
    std::vector<nlohmann::ordered_json> mid;
    // The lambda below is stored in the updater, which the manager's options hold. A shared
    // pointer to the manager in it would close a cycle, and neither would be freed.
    std::weak_ptr<UpdateManager> weak = h.manager;
    h.updater->on_check = [] { return std::optional<Release>(sample_release()); };
    h.updater->on_download = [&, weak](const Release&, const ChunkCallback& cb) {
        std::vector<std::uint8_t> all;
        for (const auto& s : steps) {
            // The clock has to move before the callback, since the time at which a chunk arrives
            // decides whether it gets an event.
            h.now_ms->store(s.at_ms);
            cb(s.chunk, s.total);
            // The package grows by the chunk's length, so the final size is the sum of the steps,
            // whatever total they announce.
            all.insert(all.end(), s.chunk, 'x');
            mid.push_back(snapshot(*weak.lock()).to_json());
        }
        return std::expected<std::vector<std::uint8_t>, std::string>(std::move(all));
    };
    (void)check(h.manager, true);
    // EXPECT, because ASSERT contains a plain return and cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(h.sink->wait_for("app-update-ready"));
    EXPECT_TRUE(eventually([&] { return h.status() == "ready"; }));
    ProgressRun run;
    for (const auto& e : h.sink->events()) {
        run.order.push_back(e.event);
        // Kept as JSON so that null and 0.0 stay distinct and the tests can compare the written
        // form.
        if (e.event == "app-update-progress") run.percents.push_back(e.payload["percent"]);
    }
    run.mid_snapshots = mid;
    run.at_ready = snapshot(*h.manager);
    return run;
}

TEST(UpdateDownload, ProgressWithoutContentLengthIsNull) {
    const auto run =
        run_download({{0, 100, std::nullopt}, {150, 100, std::nullopt}, {300, 50, std::nullopt}});
    // The steps lie 150 ms apart, more than the throttle's 100 ms, so each one gets its event.
    ASSERT_EQ(run.percents.size(), 3u);
    for (const auto& p : run.percents) EXPECT_TRUE(p.is_null());
    for (const auto& s : run.mid_snapshots) {
        EXPECT_TRUE(s["size"].is_null());
        EXPECT_TRUE(s["percent"].is_null());
    }
    // With no total to show, the size first appears at ready, as the bytes received: 100 + 100 +
    // 50 = 250.
    EXPECT_EQ(run.at_ready.size, 250u);
    EXPECT_EQ(run.at_ready.percent, 100.0);
}

TEST(UpdateDownload, ZeroContentLengthGivesZeroPercentUntilReady) {
    const auto run = run_download({{0, 100, 0}, {200, 100, 0}});
    ASSERT_EQ(run.percents.size(), 2u);
    // There is no dividing by a total of 0, so the percent stays at 0.0 although 100 and then 200
    // bytes have arrived.
    for (const auto& p : run.percents) EXPECT_EQ(p.dump(), "0.0");
    // Until ready the size is the announced 0; after that it is the 200 bytes received.
    EXPECT_EQ(run.mid_snapshots.back()["size"], 0);
    EXPECT_EQ(run.at_ready.size, 200u);
    EXPECT_EQ(run.at_ready.percent, 100.0);
}

TEST(UpdateDownload, MoreBytesThanAnnouncedNeverPassHundred) {
    const auto run = run_download({{0, 60, 100}, {200, 60, 100}, {400, 60, 100}});
    ASSERT_EQ(run.percents.size(), 3u);
    // 60 of 100 bytes give 60.0. The next chunks bring 120 and 180 bytes, which are both capped at
    // 100.0.
    EXPECT_EQ(run.percents[0].dump(), "60.0");
    EXPECT_EQ(run.percents[1].dump(), "100.0");
    EXPECT_EQ(run.percents[2].dump(), "100.0");
    EXPECT_EQ(run.at_ready.size, 180u);  // the bytes received, not the announced total
}

TEST(UpdateDownload, ThrottleLetsOneEventThroughPer100ms) {
    // 10 % per chunk; events at 0 ms and 100 ms (and 230 ms), the others are swallowed.
    const auto run = run_download({{0, 10, 100},
                                   {50, 10, 100},
                                   {99, 10, 100},
                                   {100, 10, 100},
                                   {150, 10, 100},
                                   {230, 3, 100}});
    // The event at 0 ms shows 10 bytes. The chunks at 50 and 99 ms come too early for another, but
    // their bytes count, so 100 ms shows 40. The chunk at 150 ms is again only 50 ms later; 230 ms
    // is 130 ms after the last event and shows 50 + 3 = 53.
    ASSERT_EQ(run.percents.size(), 3u);
    EXPECT_EQ(run.percents[0].dump(), "10.0");
    EXPECT_EQ(run.percents[1].dump(), "40.0");
    EXPECT_EQ(run.percents[2].dump(), "53.0");
    // A swallowed chunk leaves the snapshot at the last emitted values.
    EXPECT_EQ(run.mid_snapshots[2]["percent"].dump(), "10.0");
    // Index 4 is the chunk at 150 ms: 50 bytes have arrived, but the snapshot still shows the 40
    // from the event at 100 ms.
    EXPECT_EQ(run.mid_snapshots[4]["percent"].dump(), "40.0");
    // During the download the size is the announced total, not the bytes so far.
    EXPECT_EQ(run.mid_snapshots[4]["size"], 100);
}

TEST(UpdateDownload, FastDownloadEmitsOneProgressThenReady) {
    const auto run = run_download({{0, 40, 100}, {10, 40, 100}, {20, 20, 100}});
    // The chunks at 10 and 20 ms fall inside the throttle. Even the one that completes the 100
    // bytes gets no progress event, so a listener must take the end of the download from the ready
    // event.
    EXPECT_EQ(run.order, (std::vector<std::string>{"app-update-progress", "app-update-ready"}));
    EXPECT_EQ(run.at_ready.status, AppUpdateStatus::ready);
    EXPECT_EQ(run.at_ready.percent, 100.0);
    EXPECT_EQ(run.at_ready.size, 100u);
}

TEST(UpdateDownload, ReadyEventCarriesTheRelease) {
    Harness h;
    h.make_ready("MZ twelve b");
    const auto ready = h.sink->named("app-update-ready");
    ASSERT_EQ(ready.size(), 1u);
    // The size is the length of the package, and "MZ twelve b" has 11 bytes.
    EXPECT_EQ(ready[0].payload.dump(), R"({"notes":"修复若干问题","size":11,"version":"1.1.0"})");
    const auto s = snapshot(*h.manager);
    EXPECT_EQ(s.version, "1.1.0");
    EXPECT_EQ(s.error, std::nullopt);
}

TEST(UpdateDownload, FailureIsReportedForManualChecksOnlyAndTheNextCheckDownloadsAgain) {
    Harness h;
    h.updater->on_check = [] { return std::optional<Release>(sample_release()); };
    h.updater->on_download = [](const Release&, const ChunkCallback&) {
        return std::expected<std::vector<std::uint8_t>, std::string>(
            std::unexpected(std::string("the signature of the package does not match")));
    };
    (void)check(h.manager, false);
    // A background failure sends no event to wait for, so the test polls. The counter alone would
    // not do: it goes up when the download starts, before its failure has been handled.
    ASSERT_TRUE(eventually([&] { return h.updater->downloads == 1 && h.status() == "idle"; }));
    EXPECT_TRUE(h.sink->named("app-update-failed").empty());
    // The release found by the check is forgotten along with the failed download.
    EXPECT_EQ(snapshot(*h.manager).version, std::nullopt);

    (void)check(h.manager, true);
    // The check itself succeeds here, so this event can only come from the download.
    ASSERT_TRUE(h.sink->wait_for("app-update-failed"));
    // The earlier failure is not remembered against the release; the same version is downloaded a
    // second time.
    EXPECT_EQ(h.updater->downloads, 2);
    const auto failed = h.sink->named("app-update-failed");
    EXPECT_EQ(
        failed[0].payload.dump(),
        R"({"code":"DOWNLOAD_FAILED","message":"the signature of the package does not match"})");
    // Read straight after the event without polling, so the test relies on the error state being
    // in place before the event goes out.
    const auto s = snapshot(*h.manager);
    EXPECT_EQ(s.status, AppUpdateStatus::error);
    EXPECT_EQ(s.error, "the signature of the package does not match");
    EXPECT_EQ(s.version, std::nullopt);
}

TEST(UpdateInstall, NotReadyIsRefusedWithoutChangingTheState) {
    Harness h;
    EXPECT_EQ(commands::app_update_install(*h.manager).error(), "UPDATE_NOT_READY");
    EXPECT_EQ(h.status(), "idle");
    // `ready` without its package is not ready either, and stays `ready`.
    {
        // The state is shared with the manager's own threads, so it is written under its mutex.
        // The braces release the lock before install and status are called on this same thread.
        std::lock_guard lock(h.manager->mutex);
        h.manager->state.status = AppUpdateStatus::ready;
        // Holds the release and its updater but no package bytes, a combination make_ready would
        // not produce.
        h.manager->state.pending_update = PendingUpdate{sample_release(), h.updater};
    }
    EXPECT_EQ(install(*h.manager).error(), "UPDATE_NOT_READY");
    EXPECT_EQ(h.status(), "ready");
    // Both refusals came before the updater was asked.
    EXPECT_EQ(h.updater->installs, 0);
}

TEST(UpdateInstall, SuccessWithoutExitRequiresARestart) {
    Harness h;
    h.make_ready("MZ package");
    std::string seen;
    h.updater->on_install = [&](const Release& r, std::span<const std::uint8_t> p) {
        // Joins the version and a copy of the bytes into one string, so a single comparison covers
        // both arguments.
        seen = r.version + ":" + std::string(p.begin(), p.end());
        return std::expected<void, std::string>();
    };
    const auto reply = commands::app_update_install(*h.manager);
    ASSERT_TRUE(reply);
    // Success has nothing to tell, so the command answers with JSON null inside the expected.
    EXPECT_TRUE(reply->is_null());
    EXPECT_EQ(seen, "1.1.0:MZ package");
    const auto restart = h.sink->named("app-update-restart-required");
    ASSERT_EQ(restart.size(), 1u);
    EXPECT_EQ(restart[0].payload.dump(), R"({"version":"1.1.0"})");
    EXPECT_EQ(commands::app_update_status(*h.manager).dump(),
              R"({"status":"restart_required","currentVersion":"1.0.7","version":"1.1.0",)"
              R"("notes":"修复若干问题","size":10,"percent":100.0,"error":null})");
    // A restart pending absorbs checks, and there is nothing to install any more.
    EXPECT_EQ(check(h.manager, true).status, AppUpdateStatus::restart_required);
    // The successful install has used up the package, so a second one is refused just like one
    // before any download.
    EXPECT_EQ(install(*h.manager).error(), "UPDATE_NOT_READY");
    EXPECT_TRUE(h.install_failures.empty());
}

TEST(UpdateInstall, FailureKeepsThePackageForAnotherAttempt) {
    Harness h;
    h.make_ready("MZ package");
    std::vector<std::string> seen;
    h.updater->on_install = [&](const Release&, std::span<const std::uint8_t> p) {
        seen.emplace_back(p.begin(), p.end());
        // The attempt was added just above, so a size of 1 means the first one, which fails; the
        // second goes through.
        if (seen.size() == 1) {
            // Both returns spell out the full type, because a lambda's return type is deduced and
            // its returns have to agree.
            return std::expected<void, std::string>(
                std::unexpected(std::string("ShellExecuteW failed with code 5")));
        }
        return std::expected<void, std::string>();
    };
    EXPECT_EQ(commands::app_update_install(*h.manager).error(), "ShellExecuteW failed with code 5");
    EXPECT_EQ(h.status(), "ready");
    // The failure was reported once the package was back (the page that asked may be gone).
    EXPECT_EQ(h.install_failures, (std::vector<std::pair<std::string, std::string>>{
                                      {"ShellExecuteW failed with code 5", "ready"}}));
    EXPECT_TRUE(commands::app_update_install(*h.manager));
    // Still 1, since the successful attempt adds no report.
    EXPECT_EQ(h.install_failures.size(), 1u);
    // The second attempt received the same bytes, so the failed one had put the package back
    // whole.
    EXPECT_EQ(seen, (std::vector<std::string>{"MZ package", "MZ package"}));
    EXPECT_EQ(h.status(), "restart_required");
}

TEST(UpdateInstall, SecondInstallWhileInstallingIsNotReady) {
    Harness h;
    h.make_ready();
    Gate in_install, finish;
    h.updater->on_install = [&](const Release&, std::span<const std::uint8_t>) {
        in_install.open();
        finish.wait();
        return std::expected<void, std::string>(std::unexpected(std::string("cancelled by test")));
    };
    // install blocks in the script until `finish` opens, so it runs on a second thread while this
    // one tries the other calls.
    std::thread first([&] { EXPECT_EQ(install(*h.manager).error(), "cancelled by test"); });
    in_install.wait();
    EXPECT_EQ(h.status(), "installing");
    EXPECT_EQ(commands::app_update_install(*h.manager).error(), "UPDATE_NOT_READY");
    // A check during an install reports the running install and leaves it alone.
    EXPECT_EQ(check(h.manager, true).status, AppUpdateStatus::installing);
    finish.open();
    first.join();
    EXPECT_EQ(h.updater->installs, 1);
    // The updater returned an ordinary error, so the package is back and can be tried again.
    EXPECT_EQ(h.status(), "ready");
}

TEST(UpdateInstall, AbnormalEndOfTheTaskIsAnErrorWithoutEvent) {
    Harness h;
    h.make_ready();
    // make_ready has already caused events, so the test compares counts instead of expecting an
    // empty list.
    const auto events_before = h.sink->events().size();
    // The return type must be written out: a lambda that only throws would be deduced as returning
    // void and would not fit on_install.
    h.updater->on_install = [](const Release&,
                               std::span<const std::uint8_t>) -> std::expected<void, std::string> {
        throw std::runtime_error("worker lost");
    };
    // The exception does not leave install; its text comes back behind a fixed prefix, as an
    // ordinary error.
    EXPECT_EQ(commands::app_update_install(*h.manager).error(), "安装任务异常结束：worker lost");
    const auto s = snapshot(*h.manager);
    EXPECT_EQ(s.status, AppUpdateStatus::error);
    EXPECT_EQ(s.error, "安装任务异常结束：worker lost");
    // Unlike a returned error, an exception drops the release as well, so a new check has to come
    // before the next install.
    EXPECT_EQ(s.version, std::nullopt);
    EXPECT_EQ(h.sink->events().size(), events_before);
    EXPECT_EQ(h.install_failures, (std::vector<std::pair<std::string, std::string>>{
                                      {"安装任务异常结束：worker lost", "error"}}));
    EXPECT_EQ(install(*h.manager).error(), "UPDATE_NOT_READY");
    // Not ready is no failed install.
    EXPECT_EQ(h.install_failures.size(), 1u);
}

TEST(UpdateManager, FailedEmitIsLoggedAndTheStateStands) {
    zorl::test::LogCapture logs;
    Harness h;
    // From here on the sink still records each event but reports a failure to the manager.
    h.sink->fail_emits();
    h.updater->on_check = [] { return std::unexpected(std::string("offline")); };
    EXPECT_EQ(check(h.manager, true).status, AppUpdateStatus::error);
    // The failed emit has to be the last line in the log, after anything the failed check wrote.
    EXPECT_EQ(logs.records_of("zorl_cli_lib::update").back().message,
              "应用更新：emit app-update-failed 失败：window is gone");
}

}  // namespace
}  // namespace zorl_cli::update
