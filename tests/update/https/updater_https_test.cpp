// The updater's check and download over HTTPS against scripted servers behind the TLS
// front, with the test certificate trusted in the wine prefix.
#include <gtest/gtest.h>

#include <chrono>

#include "src/update/download.hpp"
#include "src/update/http.hpp"
#include "src/update/update.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/support/sync.hpp"
#include "tests/update/https/tls_front.hpp"
#include "tests/update/update_test_support.hpp"

namespace zorl_cli::update {
namespace {

using namespace std::chrono_literals;
using namespace zorl::test::update;
using zorl::test::eventually;
using zorl::test::Reply;

// Drives the updater's check and package download over real HTTPS connections. Each test scripts
// replies on a plain HTTP server, a fixture publishes that server under an HTTPS address, and the
// assertions compare the manager's snapshot, the events in the recording sink and the requests the
// server saw. Manifests point back at the same server, so it serves both the release description
// and the package. A check that finds a release returns while the download is still running, so
// the tests wait for an event or a state before they judge the result.
constexpr const char* manifest_path = "/updates/zorl-cli/latest.json";
constexpr const char* package_path = "/download/zorl-cli-1.1.0-setup.exe";

class UpdaterHttps : public ::testing::Test {
  protected:
    zorl::test::HttpTestServer server;
    // Members are built in the order they are declared: the front needs the server's port, and the
    // trusted root needs the front's certificate. Destruction runs backwards, so the mapping is
    // released while the server still exists.
    TlsFront front{server.port()};
    zorl::test::TrustedRoot trust{front.cert()};
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    UpdaterSettings settings;
    std::string payload = read_package_file("payload.bin");

    UpdaterHttps() {
        settings.endpoint = front.url(manifest_path);
        settings.public_key = key_b64();
        // Keeps the tests with a silent or stalling server short.
        // StalledServerFailsAfterTheWaitLimit derives its lower time bound from this value, so
        // change both together.
        settings.wait_limit = 1500ms;
    }

    std::shared_ptr<UpdateManager> manager() {
        UpdateManager::Options o;
        o.current_version = "1.0.7";
        // The callback captures the fixture and reads settings when it is called, not when the
        // manager is made. The manager must therefore not call it after the fixture is gone.
        o.updater = [this] { return build_updater(settings, "1.0.7"); };
        return std::make_shared<UpdateManager>(sink, o);
    }

    // Builds a manifest with a single platform entry under the given key, so a test decides which
    // key the updater can find. The signature is that of the untouched payload.bin unless another
    // file is named.
    std::string manifest(std::string_view version, std::string_view platform_key,
                         std::string_view signature_file = "payload.bin.minisig") {
        nlohmann::json j;
        j["version"] = version;
        j["notes"] = "新版本";
        j["pub_date"] = "2026-12-01T08:00:00Z";
        j["platforms"][std::string(platform_key)] = {{"url", front.url(package_path)},
                                                     {"signature", sig_b64(signature_file)}};
        return j.dump();
    }

    std::size_t requests_for(std::string_view path) const {
        std::size_t n = 0;
        // The comparison yields 0 or 1, so n grows by one for each request whose path matches
        // exactly. This keeps manifest and package requests apart on the shared server.
        for (const auto& r : server.requests()) n += r.path() == path;
        return n;
    }
};

TEST_F(UpdaterHttps, NoContentMeansNothingNewer) {
    server.route(manifest_path, Reply::text(204, ""));
    auto m = manager();
    const auto s = check(m, true);
    EXPECT_EQ(s.status, AppUpdateStatus::idle);
    EXPECT_EQ(s.error, std::nullopt);
    // Even a manual check, which does report failures, sends no event when there is simply nothing
    // newer.
    EXPECT_TRUE(sink->events().empty());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.header("accept"), "application/json");
    EXPECT_EQ(req.header("user-agent"), http::user_agent());
}

TEST_F(UpdaterHttps, SameOrLowerVersionIsNothingNewer) {
    // The installed version is 1.0.7, so the two rounds cover the equal version and the one just
    // below it. Each round uses a new manager and carries no state over from the one before.
    for (const char* version : {"1.0.7", "1.0.6"}) {
        server.route(manifest_path, Reply::text(200, manifest(version, "windows-x86_64")));
        auto m = manager();
        EXPECT_EQ(check(m, true).status, AppUpdateStatus::idle) << version;
    }
    // Counted after both rounds: neither of the two manifests may lead to a package request.
    EXPECT_EQ(requests_for(package_path), 0u);
}

TEST_F(UpdaterHttps, NotFoundFailsManualChecksVisiblyAndBackgroundChecksSilently) {
    server.route(manifest_path, Reply::text(404, "not found"));
    auto m = manager();
    // The second argument of check() marks a manual check. The same 404 then gives an error status
    // and one event, while a background check gives neither.
    const auto manual = check(m, true);
    EXPECT_EQ(manual.status, AppUpdateStatus::error);
    ASSERT_TRUE(manual.error);
    EXPECT_NE(manual.error->find("404"), std::string::npos) << *manual.error;
    ASSERT_EQ(sink->named("app-update-failed").size(), 1u);
    EXPECT_EQ(sink->named("app-update-failed")[0].payload["code"], "CHECK_FAILED");

    // Runs on the same manager right after the failed manual check, so it also shows that the old
    // error is cleared. The event count below stays at 1 because the sink still holds the event of
    // the manual check.
    const auto background = check(m, false);
    EXPECT_EQ(background.status, AppUpdateStatus::idle);
    EXPECT_EQ(background.error, std::nullopt);
    EXPECT_EQ(sink->named("app-update-failed").size(), 1u);
}

TEST_F(UpdaterHttps, BadPublicationDateFailsTheCheck) {
    auto j = nlohmann::json::parse(manifest("1.1.0", "windows-x86_64"));
    // Everything else in the manifest is valid and 1.1.0 is newer than 1.0.7, so the date alone
    // must make the check fail, and the message has to name the field.
    j["pub_date"] = "2026-12-01 8am";
    server.route(manifest_path, Reply::text(200, j.dump()));
    auto m = manager();
    const auto s = check(m, true);
    EXPECT_EQ(s.status, AppUpdateStatus::error);
    ASSERT_TRUE(s.error);
    EXPECT_NE(s.error->find("pub_date"), std::string::npos) << *s.error;
}

TEST_F(UpdaterHttps, StalledServerFailsAfterTheWaitLimit) {
    server.route(manifest_path, Reply::silent());
    auto m = manager();
    const auto started = std::chrono::steady_clock::now();
    const auto s = check(m, true);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(s.status, AppUpdateStatus::error);
    ASSERT_TRUE(s.error);
    EXPECT_NE(s.error->find("timed out"), std::string::npos) << *s.error;
    // The lower bound lies 100 ms under the wait limit of 1500 ms and shows that the failure came
    // from waiting, not from an early error. The wide upper bound only shows that the wait ends.
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 15s);
}

TEST_F(UpdaterHttps, FoundReleaseIsDownloadedVerifiedAndReady) {
    // Only the two-part platform key: the three-part "nsis" key is tried first.
    server.route(manifest_path, Reply::text(200, manifest("1.1.0", "windows-x86_64")));
    Reply package = Reply::text(200, payload);
    package.piece_size = 1000;
    server.route(package_path, package);
    auto m = manager();
    const auto s = check(m, true);
    // The returned snapshot already carries the version and notes of the release, but the package
    // is still on its way; the waits below cover the rest.
    EXPECT_EQ(s.status, AppUpdateStatus::downloading);
    EXPECT_EQ(s.version, "1.1.0");
    EXPECT_EQ(s.notes, "新版本");
    ASSERT_TRUE(sink->wait_for("app-update-ready"));
    // The event and the state are awaited separately, so the test does not depend on which of the
    // two changes first.
    ASSERT_TRUE(eventually([&] { return snapshot(*m).status == AppUpdateStatus::ready; }));
    const auto ready = snapshot(*m);
    EXPECT_EQ(ready.size, payload.size());
    EXPECT_EQ(ready.percent, 100.0);
    {
        // The state is read directly here, so the manager's mutex must be held. The block releases
        // it again before the remaining assertions.
        std::lock_guard lock(m->mutex);
        ASSERT_TRUE(m->state.installer_bytes);
        EXPECT_TRUE(*m->state.installer_bytes == bytes_of(payload));
    }
    const auto progress = sink->named("app-update-progress");
    ASSERT_FALSE(progress.empty());
    // The package reply announces its length, so a percentage is known from the first progress
    // event on.
    EXPECT_FALSE(progress[0].payload["percent"].is_null());
    for (const auto& r : server.requests()) {
        if (r.path() != package_path) continue;
        EXPECT_EQ(r.header("accept"), "application/octet-stream");
        EXPECT_EQ(r.header("user-agent"), http::user_agent());
    }
    // Needed beside the loop above, which would also pass if no package request had been made at
    // all.
    EXPECT_EQ(requests_for(package_path), 1u);
}

TEST_F(UpdaterHttps, TamperedPackageFailsAndTheNextCheckDownloadsAgain) {
    std::string tampered = payload;
    // Flips one bit and keeps the length, so the transfer itself succeeds and only the signature
    // can reveal the change.
    tampered[100] ^= 1;
    // Uses the three-part platform key, while the test of the successful download uses the
    // two-part one; together they cover both lookups.
    server.route(manifest_path, Reply::text(200, manifest("1.1.0", "windows-x86_64-nsis")));
    server.route(package_path, Reply::text(200, tampered));
    auto m = manager();
    (void)check(m, false);
    // Both conditions are needed: the request count shows that the download was really tried, and
    // the idle status shows that its failure has been dealt with. A background failure ends in
    // idle without an event.
    ASSERT_TRUE(eventually(
        [&] {
            return requests_for(package_path) == 1 && snapshot(*m).status == AppUpdateStatus::idle;
        },
        20s));
    EXPECT_TRUE(sink->named("app-update-failed").empty());

    (void)check(m, true);
    ASSERT_TRUE(sink->wait_for("app-update-failed"));
    const auto failed = sink->named("app-update-failed")[0].payload;
    EXPECT_EQ(failed["code"], "DOWNLOAD_FAILED");
    EXPECT_EQ(failed["message"], "the signature of the package does not match");
    // The second request proves that the rejected bytes were not kept and used again.
    EXPECT_EQ(requests_for(package_path), 2u);
    EXPECT_EQ(snapshot(*m).status, AppUpdateStatus::error);
}

// The facility's download on its own: status, framing, limits, transfers that stall.
TEST_F(UpdaterHttps, DownloadOutcomesByCase) {
    struct Case {
        const char* name;
        Reply reply;
        std::uint64_t limit;
        bool ok;
        const char* error_part;
        // The total size last passed to the progress callback, empty when the reply announces
        // none. It is compared only for downloads that succeed.
        std::optional<std::uint64_t> total_seen;
    };
    // Takes the reply by value and returns the changed copy, so a case can adjust framing or
    // pacing inside the table.
    auto with = [](Reply r, auto change) {
        change(r);
        return r;
    };
    // 512 shifted left by 20 is 536870912 bytes, or 512 MiB, which still fits the 32-bit unsigned
    // type in which the shift is done.
    const std::uint64_t big = 512u << 20;
    const std::vector<Case> cases = {
        {"content length", Reply::text(200, payload), big, true, "", payload.size()},
        {"chunked, no length",
         with(Reply::text(200, payload),
              [](Reply& r) {
                  r.framing = Reply::Framing::chunked;
                  r.piece_size = 700;
              }),
         big, true, "", std::nullopt},
        {"until close",
         with(Reply::text(200, payload), [](Reply& r) { r.framing = Reply::Framing::until_close; }),
         big, true, "", std::nullopt},
        {"server error", Reply::text(500, "oops"), big, false,
         "Download request failed with status: 500", std::nullopt},
        {"announced size over the limit", Reply::text(200, payload), 1000, false,
         "larger than the limit of 1000 bytes", std::nullopt},
        {"received size over the limit",
         with(Reply::text(200, payload),
              [](Reply& r) {
                  // Chunked framing announces no size, so the limit can only take effect while
                  // bytes arrive: 700 after the first piece, 1400 and thus over 1000 with the
                  // second. The case before this one covers the announced size.
                  r.framing = Reply::Framing::chunked;
                  r.piece_size = 700;
              }),
         1000, false, "larger than the limit of 1000 bytes", std::nullopt},
        {"stalls in the body",
         with(Reply::text(200, payload),
              [](Reply& r) {
                  // The first 100 bytes do arrive, so the wait limit has to end a transfer that
                  // has already begun, not only one that never starts.
                  r.stall_after = 100;
                  r.piece_size = 100;
              }),
         big, false, "timed out", payload.size()},
    };
    for (const auto& c : cases) {
        server.route(package_path, c.reply);
        // A copy per case, so the small limits do not leak into later rounds or into the shared
        // settings.
        UpdaterSettings s = settings;
        s.max_package_size = c.limit;
        Release r;
        r.version = "1.1.0";
        r.url = front.url(package_path);
        r.signature = sig_b64("payload.bin.minisig");
        std::optional<std::uint64_t> total_seen;
        std::uint64_t sum = 0;
        const auto got = fetch_package(s, r, [&](std::size_t n, std::optional<std::uint64_t> t) {
            // n is the size of the newest piece, not a running total: the pieces must add up to
            // the payload size.
            sum += n;
            total_seen = t;
        });
        EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error());
        if (got) {
            EXPECT_TRUE(*got == bytes_of(payload)) << c.name;
            EXPECT_EQ(sum, payload.size()) << c.name;
            EXPECT_EQ(total_seen, c.total_seen) << c.name;
        } else {
            EXPECT_NE(got.error().find(c.error_part), std::string::npos)
                << c.name << ": " << got.error();
        }
    }
    // Plain HTTP download addresses are refused before any request.
    Release plain;
    plain.url = "http://localhost/x.exe";
    const auto refused =
        fetch_package(settings, plain, [](std::size_t, std::optional<std::uint64_t>) {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("HTTPS"), std::string::npos);
}

// The same servers with the test certificate left out of the trusted roots: the check and
// the download refuse the server before any request reaches it, and the failure says so.
class UpdaterUntrusted : public ::testing::Test {
  protected:
    zorl::test::HttpTestServer server;
    zorl::test::update::TlsFront front{server.port()};
    std::shared_ptr<zorl::test::update::RecordingSink> sink =
        std::make_shared<zorl::test::update::RecordingSink>();
    UpdaterSettings settings;

    UpdaterUntrusted() {
        settings.endpoint = front.url(manifest_path);
        settings.public_key = zorl::test::update::key_b64();
        // Apart from the missing trusted root, the settings match those of the other fixture, so
        // the certificate is what makes the difference.
        settings.wait_limit = std::chrono::milliseconds(1500);
    }
};

TEST_F(UpdaterUntrusted, CheckAndDownloadRefuseTheServer) {
    Release release;
    release.version = "1.1.0";
    release.url = front.url(package_path);
    release.signature = zorl::test::update::sig_b64("payload.bin.minisig");
    // A flat manifest without a platforms table. Its shape has no influence on the result, because
    // the connection is refused before the manifest can be fetched.
    nlohmann::json manifest = {
        {"version", "1.1.0"}, {"url", release.url}, {"signature", release.signature}};
    server.route(manifest_path, zorl::test::Reply::text(200, manifest.dump()));
    server.route(package_path, zorl::test::Reply::text(
                                   200, zorl::test::update::read_package_file("payload.bin")));

    UpdateManager::Options o;
    o.current_version = "1.0.7";
    o.updater = [this] { return build_updater(settings, "1.0.7"); };
    auto m = std::make_shared<UpdateManager>(sink, o);
    const auto checked = check(m, true);
    EXPECT_EQ(checked.status, AppUpdateStatus::error);
    ASSERT_TRUE(checked.error);
    EXPECT_NE(checked.error->find("TLS"), std::string::npos) << *checked.error;
    ASSERT_EQ(sink->named("app-update-failed").size(), 1u);
    EXPECT_EQ(sink->named("app-update-failed")[0].payload["code"], "CHECK_FAILED");

    // The package download, as the check would start it.
    auto updater = build_updater(settings, "1.0.7");
    ASSERT_TRUE(updater) << updater.error();
    // Called directly because the failed check never gets as far as a download. The assertions
    // follow without a wait, so they rely on download() having finished when it returns.
    download(m, PendingUpdate{release, *updater}, true);
    ASSERT_EQ(sink->named("app-update-failed").size(), 2u);
    // Index 1, because the sink still holds the CHECK_FAILED event of the check before it.
    const auto failed = sink->named("app-update-failed")[1].payload;
    EXPECT_EQ(failed["code"], "DOWNLOAD_FAILED");
    EXPECT_NE(failed["message"].get<std::string>().find("TLS"), std::string::npos) << failed.dump();
    EXPECT_TRUE(sink->named("app-update-ready").empty());
    EXPECT_EQ(snapshot(*m).status, AppUpdateStatus::error);

    // Covers the check and the download together: both must give up during the TLS handshake,
    // before the front has anything to pass on.
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace zorl_cli::update
