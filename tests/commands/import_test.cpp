/*
 * Runs the import, link edit and file import commands against a scripted subscription server, a
 * fake kernel and a temporary store. A test sets the server's reply or the kernel's script, calls
 * the command, then compares the returned profile with the index, the profile's files, the secret
 * store and the events sent. Failure tests take a picture of the store first and expect the same
 * picture afterwards. The Edit and FileImport fixtures build on Import and share its rig.
 */
#include "src/commands/import_commands.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "src/commands/profile_commands.hpp"
#include "src/core/store_file.hpp"
#include "tests/commands/subscription_rig.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sync.hpp"

namespace zorl_cli::commands {
namespace {

using Json = nlohmann::ordered_json;
using zorl::test::canonical;
using zorl::test::kNoNodes;
using zorl::test::kThreeNodes;
using zorl::test::kTwoNodes;
using zorl::test::link_to;
using zorl::test::ReadOnlyHold;
using zorl::test::Reply;

// Hashes the raw bytes as given. File imports are checked against this, so a file that differs
// only in whitespace has another digest although its parsed configuration is the same.
std::string sha256_hex(std::string_view bytes) {
    auto d = zorl::base::crypto::sha256(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return zorl::base::hex::encode(d.value());
}

// Parses the link before hashing. value() throws on a link that does not parse, so this is only
// for well-formed links.
std::string digest_of(std::string_view link) {
    return link_digest(subscription_url::parse(link).value());
}

class Import : public ::testing::Test {
  protected:
    zorl::test::SubscriptionRig s;

    // Passes the rig's own downloader, so a link to a host such as sub.example.com is answered by
    // s.server and its requests can be counted there.
    std::expected<Profile, AppError> import(std::string_view url) {
        return import_url(s.rig.sink, s.state(), url, s.downloader());
    }
    std::vector<std::pair<std::string, Json>> events() const { return s.rig.sink.events(); }
};

TEST_F(Import, LinkBecomesAProfileWithItsFilesLinkAndDigest) {
    const std::string link = link_to();
    auto got = import(link);
    ASSERT_TRUE(got) << got.error().message();
    const Profile& p = *got;
    EXPECT_EQ(p.id.size(), 36u);
    EXPECT_EQ(p.name, "Zorl");
    // Only the host label is kept in the profile. The link itself holds the token and goes to the
    // secret store.
    EXPECT_EQ(p.source, ProfileSource(SubscriptionSource{"sub.example.com"}));
    EXPECT_EQ(p.node_count, 2u);
    EXPECT_EQ(p.sync_state, SyncState::ok);
    EXPECT_EQ(p.sync_error, std::nullopt);
    EXPECT_EQ(p.kernel_check, KernelCheck::passed);
    EXPECT_EQ(p.connect_mode, ConnectMode::tun);
    EXPECT_EQ(p.traffic_scope, TrafficScope::smart);
    EXPECT_EQ(p.current_node, std::nullopt);
    ASSERT_TRUE(p.last_synced_at);
    EXPECT_GT(*p.last_synced_at, 0);
    // The sync time is taken no later than the creation time. Equal values are allowed, since both
    // can fall on the same clock tick.
    EXPECT_GE(p.created_at, *p.last_synced_at);
    // The returned profile must be what was stored, not a version that was changed after saving.
    EXPECT_EQ(s.stored(p.id), p);

    // The download carried the token only in the basic credentials.
    const auto requests = s.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/mobile/profile");
    EXPECT_TRUE(requests[0].header("authorization").value_or("").starts_with("Basic "));

    // profile.json is the parsed configuration, compact with sorted keys; runtime.json the
    // candidate the kernel checked; the link only in the secret store.
    EXPECT_EQ(s.file_of(p.id, L"profile.json"), nlohmann::json::parse(kTwoNodes).dump());
    const auto runtime = s.file_of(p.id, L"runtime.json");
    ASSERT_TRUE(runtime);
    EXPECT_TRUE(nlohmann::json::parse(*runtime).contains("inbounds"));
    EXPECT_EQ(s.file_of(p.id, L"source.sha256"), digest_of(link));
    EXPECT_EQ(s.secret(p.id), canonical(link));
    // Searches each file in the picture for the token, so a leak into a configuration, a digest
    // file or the index fails here with the file's name.
    for (const auto& [name, bytes] : s.picture())
        EXPECT_EQ(bytes.find(zorl::test::token()), std::string::npos) << name;

    // The first profile became active, and the page heard of it.
    auto index = store::load_index(s.store());
    ASSERT_TRUE(index);
    EXPECT_EQ(index->active_id, p.id);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].first, "profiles-changed");
    EXPECT_EQ(events()[0].second, Json({{"active_id", p.id}}));

    // The same link again: a second profile, same host and digest, the active one unchanged.
    auto again = import(link);
    ASSERT_TRUE(again);
    EXPECT_NE(again->id, p.id);
    EXPECT_EQ(again->source, p.source);
    EXPECT_EQ(s.file_of(again->id, L"source.sha256"), digest_of(link));
    EXPECT_EQ(store::load_index(s.store())->active_id, p.id);
    EXPECT_EQ(store::load_index(s.store())->profiles.size(), 2u);
}

// The label is the host in lower case, plus the port unless it is 443, the https default. So
// "sub.example.com:443" gives "sub.example.com", while ":8443" stays.
TEST_F(Import, HostLabelKeepsAnExplicitPort) {
    for (const auto& [host, label] : {std::pair{"sub.example.com:8443", "sub.example.com:8443"},
                                      std::pair{"sub.example.com:443", "sub.example.com"},
                                      std::pair{"Sub.Example.COM", "sub.example.com"}}) {
        auto got = import(link_to(host));
        ASSERT_TRUE(got) << host << ": " << got.error().to_json_text();
        EXPECT_EQ(got->source, ProfileSource(SubscriptionSource{label}));
    }
}

TEST_F(Import, FailuresBeforeTheStoreLeaveNothing) {
    // An empty message means that only the error code is compared. An empty script leaves the fake
    // kernel without instructions, and the reply is what the server sends for that case.
    struct Case {
        const char* what;
        std::string link;
        Reply reply;
        std::optional<std::wstring> script;
        std::string code;
        std::string message;
    };
    const std::string good = link_to();
    const std::vector<Case> cases = {
        {"bad link",
         "https://sub.example.com/v1/mobile/profile",
         Reply::text(200, ""),
         {},
         "INVALID_ARGUMENT",
         ""},
        {"401", good, Reply::text(401, "no"), {}, "UNAUTHORIZED", "订阅链接已失效"},
        {"403", good, Reply::text(403, "no"), {}, "FORBIDDEN", "账户当前不可用"},
        {"429",
         good,
         Reply::text(429, "").header("Retry-After", "30"),
         {},
         "RATE_LIMITED",
         "请求太频繁，30 秒后再试"},
        {"429 without delay", good, Reply::text(429, ""), {}, "RATE_LIMITED", "请求太频繁"},
        {"500",
         good,
         Reply::text(500, "upstream down"),
         {},
         "SYNC_FAILED",
         "同步失败：同步失败（HTTP 500）：upstream down"},
        {"not json", good, Reply::text(200, "<html>"), {}, "CONFIG_INVALID", ""},
        {"no outbounds",
         good,
         Reply::text(200, "{}"),
         {},
         "CONFIG_INVALID",
         "配置里没有 outbounds"},
        {"kernel refuses", good, Reply::text(200, std::string(kTwoNodes)),
         LR"({"check_error":"outbound a: bad method"})", "KERNEL_CHECK_FAILED", "内核不认这份配置"},
    };
    // Taken once before the loop, so something left behind by one case also fails the cases after
    // it.
    const auto before = s.picture();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s.serve(c.reply);
        // Lives for one iteration, so the refusal set for the last case cannot reach the others.
        zorl::test::ScopedEnv script(L"FAKE_KERNEL_SCRIPT", c.script);
        auto got = import(c.link);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(got.error().message(), c.message);
        }
        EXPECT_EQ(s.picture(), before);
        // The secrets are checked apart from the picture, because the picture does not show a
        // changed link.
        EXPECT_TRUE(s.secret_keys().empty());
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(Import, NoKernelOrNoNodesStillImports) {
    {
        // Without this variable no kernel is found. The check is then reported as unavailable
        // instead of failing the import, and runtime.json is still written because the
        // configuration has nodes.
        zorl::test::ScopedEnv no_kernel(L"ZORL_CLI_SING_BOX", std::nullopt);
        auto got = import(link_to());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->kernel_check, KernelCheck::unavailable);
        EXPECT_EQ(got->node_count, 2u);
        EXPECT_TRUE(s.file_of(got->id, L"runtime.json"));
    }
    // Without nodes the kernel is not run: a kernel that refuses everything does not matter.
    s.serve(kNoNodes);
    zorl::test::ScopedEnv refuse(L"FAKE_KERNEL_SCRIPT", LR"({"check_error":"no"})");
    auto got = import(link_to());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->node_count, 0u);
    // The same value as for a missing kernel: unavailable says that no check took place, whatever
    // the reason. Had the kernel run, its check_error would have failed the import with
    // KERNEL_CHECK_FAILED.
    EXPECT_EQ(got->kernel_check, KernelCheck::unavailable);
    EXPECT_FALSE(s.file_of(got->id, L"runtime.json"));
    EXPECT_TRUE(s.file_of(got->id, L"profile.json"));
}

// Each store step failing in turn: the reply is the failure, and the link, the folder and the
// index entry of the new id are all gone.
TEST_F(Import, StoreFailuresRollBackEverything) {
    // An existing profile gives the store an index file that can be held below, and an entry that
    // the rollback must leave alone.
    s.rig.add("p-old", "旧", 1);
    const auto secrets = s.data() / L"secrets.enc";
    // A secrets file that exists, so that it can be held.
    ASSERT_TRUE(s.state().secrets->set("seed", "x"));
    const auto before = s.picture();
    // The ASSERT in this lambda only leaves the lambda, not the test. A caller that goes on to
    // read got.error() has to test got again first. Only the seed may remain among the secrets,
    // which shows that the new id's link was removed.
    const auto check_nothing_left = [&](const std::expected<Profile, AppError>& got) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), "INTERNAL");
        EXPECT_EQ(s.picture(), before);
        EXPECT_EQ(s.secret_keys(), std::vector<std::string>{"seed"});
    };
    {
        SCOPED_TRACE("the link cannot be kept");
        // The held file can still be read, as the checks made during the hold show, but the
        // command cannot write it.
        ReadOnlyHold hold(secrets);
        auto got = import(link_to());
        check_nothing_left(got);
        if (!got) {
            EXPECT_TRUE(got.error().message().starts_with("保存订阅链接失败："));
        }
    }
    {
        SCOPED_TRACE("the index cannot be saved");
        // Here the failure comes from the index, so a link and a folder written for the new id
        // have to be taken back.
        ReadOnlyHold hold(s.store().index_path());
        check_nothing_left(import(link_to()));
    }
    {
        SCOPED_TRACE("the profile folder cannot be made");
        const auto profiles = s.data() / L"profiles";
        const auto aside = s.data() / L"profiles-aside";
        // With the real folder moved away and a plain file under its name, no profile folder can
        // be created. The picture differs from before during this time, so the secrets and the
        // index are checked directly, and the picture only once the folder is back.
        std::filesystem::rename(profiles, aside);
        s.rig.dir.write("data/profiles", "a file in the folder's place");
        auto got = import(link_to());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), "INTERNAL");
        EXPECT_EQ(s.secret_keys(), std::vector<std::string>{"seed"});
        EXPECT_EQ(store::load_index(s.store())->profiles.size(), 1u);
        // The plain file has to go first, as it occupies the name that the folder is moved back
        // to.
        std::filesystem::remove(profiles);
        std::filesystem::rename(aside, profiles);
        EXPECT_EQ(s.picture(), before);
    }
    EXPECT_TRUE(events().empty());
}

// The query compares digests of parsed links, so the case of the host does not matter, while
// another port or another token makes a different link.
TEST_F(Import, DuplicateLinkQueryFindsTheImportedProfile) {
    auto first = import(link_to("sub.example.com:8443"));
    ASSERT_TRUE(first);
    // The same host and token in another spelling; the same host on another port is another.
    auto same = find_duplicate_url(s.state(), link_to("SUB.example.com:8443"));
    ASSERT_TRUE(same);
    // Two layers: the outer value says that the query worked, the inner one that a profile was
    // found. No match is a success with an empty inner value.
    ASSERT_TRUE(*same);
    EXPECT_EQ((*same)->id, first->id);
    auto other = find_duplicate_url(s.state(), link_to("sub.example.com:9443"));
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
    auto other_token = find_duplicate_url(s.state(), link_to("sub.example.com:8443", 'B'));
    ASSERT_TRUE(other_token);
    EXPECT_FALSE(*other_token);
}

// ---------------------------------------------------------------- link edit

class Edit : public Import {
  protected:
    Profile original;
    // Gives each Edit test one imported profile. That import already accounts for one request and
    // one event, which is why the counts below start at 1 and not at 0. If the assertion fails,
    // gtest does not run the test body.
    void SetUp() override {
        auto got = import(link_to("old.example.com"));
        ASSERT_TRUE(got) << got.error().message();
        original = *got;
    }
    std::expected<Profile, AppError> edit(std::string_view id, std::string_view url,
                                          Downloader download = {}) {
        // An empty downloader stands for the rig's own. A test passes one only when something has
        // to happen during the download.
        return edit_url(s.rig.sink, s.state(), id, url, download ? download : s.downloader());
    }
};

TEST_F(Edit, ReplacesLinkAndConfigurationInPlace) {
    // The remembered node "a" is still in the new configuration; an earlier failure is cleared.
    ASSERT_TRUE(store::update(s.store(), original.id, [](Profile& p) {
        p.current_node = "a";
        p.sync_state = SyncState::failed;
        p.sync_error = "同步超时";
        p.connect_mode = ConnectMode::system_proxy;
        return true;
    }));
    s.serve(kThreeNodes);
    // A rename while the download runs is kept.
    auto download = [this, inner = s.downloader()](const subscription_url::SubscriptionLink& l) {
        EXPECT_TRUE(rename_profile(s.state(), original.id, "改过的名字"));
        return inner(l);
    };
    const std::string link = link_to("new.example.com:8443", 'B');
    auto got = edit(original.id, link, download);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->id, original.id);
    EXPECT_EQ(got->name, "改过的名字");
    EXPECT_EQ(got->created_at, original.created_at);
    EXPECT_EQ(got->connect_mode, ConnectMode::system_proxy);
    EXPECT_EQ(got->source, ProfileSource(SubscriptionSource{"new.example.com:8443"}));
    EXPECT_EQ(got->node_count, 3u);
    EXPECT_EQ(got->sync_state, SyncState::ok);
    EXPECT_EQ(got->sync_error, std::nullopt);
    EXPECT_EQ(got->current_node, "a");
    // Not strictly greater, because the import and the edit can fall on the same clock tick.
    EXPECT_GE(*got->last_synced_at, *original.last_synced_at);
    EXPECT_EQ(s.stored(original.id), *got);
    EXPECT_EQ(s.secret(original.id), canonical(link));
    EXPECT_EQ(s.file_of(original.id, L"profile.json"), nlohmann::json::parse(kThreeNodes).dump());
    EXPECT_EQ(s.file_of(original.id, L"source.sha256"), digest_of(link));
    ASSERT_FALSE(events().empty());
    EXPECT_EQ(events().back().first, "profiles-changed");

    // A node that is gone from the next configuration is forgotten; without nodes,
    // runtime.json goes too.
    ASSERT_TRUE(store::update(s.store(), original.id, [](Profile& p) {
        // Node "c" is remembered before a configuration without nodes is served, so there is
        // nothing left for current_node to point at.
        p.current_node = "c";
        return true;
    }));
    s.serve(kNoNodes);
    // The link is the one already stored. Editing to the same link is allowed and downloads the
    // configuration again.
    got = edit(original.id, link);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->current_node, std::nullopt);
    EXPECT_EQ(got->node_count, 0u);
    EXPECT_EQ(got->kernel_check, KernelCheck::unavailable);
    EXPECT_FALSE(s.file_of(original.id, L"runtime.json"));
}

// "not a link" would be refused if it were parsed first. The errors about the profile itself show
// that the id and the source are checked before the link.
TEST_F(Edit, RefusalsComeBeforeTheLinkIsLookedAt) {
    s.rig.add("f1", "文件", 5);
    const auto before = s.picture();
    auto unknown = edit("nope", "not a link");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code(), "NOT_FOUND");
    EXPECT_EQ(unknown.error().message(), "这套配置已经不存在了");
    EXPECT_EQ(unknown.error().hint(), "刷新列表。");
    auto file = edit("f1", "not a link");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().code(), "INVALID_ARGUMENT");
    EXPECT_EQ(file.error().message(), "文件导入的配置没有订阅链接");
    EXPECT_EQ(file.error().hint(), "本地文件要换内容就删掉重新导入一份。");
    EXPECT_EQ(s.server.request_count(), 1u);  // only the import's
    EXPECT_EQ(s.picture(), before);
}

// Every way an edit can fail leaves the profile, its files, the index and the link as they
// were: the download and check, and then each write in turn.
TEST_F(Edit, EveryFailureLeavesEverythingAsItWas) {
    const std::string old_link = canonical(link_to("old.example.com"));
    const std::string new_link = link_to("new.example.com", 'C');
    const auto before = s.picture();
    // The old link is compared separately, since the picture would not show that it had been
    // replaced.
    const auto unchanged = [&](const std::expected<Profile, AppError>& got, std::string code) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), code) << got.error().message();
        EXPECT_EQ(s.picture(), before);
        EXPECT_EQ(s.secret(original.id), old_link);
    };
    {
        SCOPED_TRACE("401");
        s.serve(Reply::text(401, ""));
        unchanged(edit(original.id, new_link), "UNAUTHORIZED");
    }
    {
        SCOPED_TRACE("kernel refuses");
        // A valid download is not enough: the kernel's refusal has to stop the edit before
        // anything is replaced.
        s.serve(kThreeNodes);
        zorl::test::ScopedEnv script(L"FAKE_KERNEL_SCRIPT", LR"({"check_error":"no"})");
        unchanged(edit(original.id, new_link), "KERNEL_CHECK_FAILED");
    }
    s.serve(kThreeNodes);
    const auto dir = s.dir_of(original.id);
    // One file is held per round, so each round fails at a different write and whatever was
    // written before it has to be put back. runtime.json exists here because the imported
    // configuration has nodes. Each hold ends with its round, so the next one starts from the same
    // state.
    for (const std::filesystem::path& held : {s.data() / L"secrets.enc", dir / L"profile.json",
                                              dir / L"runtime.json", s.store().index_path()}) {
        SCOPED_TRACE(held.filename().string());
        ReadOnlyHold hold(held);
        unchanged(edit(original.id, new_link), "INTERNAL");
    }
    // A failed edit sends nothing (the one event is the import's).
    EXPECT_EQ(events().size(), 1u);

    // Nothing held: the edit goes through.
    ASSERT_TRUE(edit(original.id, new_link));
    // Shows that the failures above came from the holds and not from the new link or the
    // configuration.
    EXPECT_EQ(s.secret(original.id), canonical(new_link));
}

// A stored link that cannot be read (sealed under another machine's key) is what a refresh
// asks the user to repair by pasting the link again: the edit goes ahead and keeps what the
// profile is (name, mode, scope, remembered node). A failure still puts the files back.
TEST_F(Edit, RepairsAProfileWhoseStoredLinkIsUnreadable) {
    // Replaces only this profile's entry, with a link sealed under a key derived from another
    // name. The secrets file still loads as a whole, but reading this entry fails. The last lines
    // confirm that before the test relies on it.
    const auto damage = [&] {
        const auto file = s.data() / L"secrets.enc";
        auto loaded = secret_store::load_file(file);
        ASSERT_TRUE(loaded);
        auto other = secret_store::derive_key("another-machine");
        ASSERT_TRUE(other);
        loaded->entries[original.id] =
            secret_store::seal(*other, link_to("old.example.com")).value();
        ASSERT_TRUE(store::write_atomic(file, secret_store::to_text(*loaded)));
        auto read = s.state().secrets->get(original.id);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "凭据文件损坏");
    };
    // Values other than the defaults, so an edit that rebuilt the profile from scratch instead of
    // keeping its settings would show.
    ASSERT_TRUE(store::update(s.store(), original.id, [](Profile& p) {
        p.name = "家里";
        p.connect_mode = ConnectMode::system_proxy;
        p.traffic_scope = TrafficScope::global;
        p.current_node = "a";
        return true;
    }));
    s.serve(kThreeNodes);
    const std::string new_link = link_to("new.example.com", 'D');

    {
        SCOPED_TRACE("a write fails");
        damage();
        const auto before = s.picture();
        // The link is already stored when this write fails, which is why the pasted link is the
        // one found afterwards.
        ReadOnlyHold hold(s.dir_of(original.id) / L"runtime.json");
        auto got = edit(original.id, new_link);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), "INTERNAL");
        EXPECT_EQ(s.picture(), before);
        // There was no readable link to put back: the pasted one stays.
        EXPECT_EQ(s.secret(original.id), canonical(new_link));
    }

    // Needed again, because the failed edit above left a readable link in the store.
    damage();
    auto got = edit(original.id, new_link);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->name, "家里");
    EXPECT_EQ(got->connect_mode, ConnectMode::system_proxy);
    EXPECT_EQ(got->traffic_scope, TrafficScope::global);
    EXPECT_EQ(got->current_node, "a");
    EXPECT_EQ(got->node_count, 3u);
    EXPECT_EQ(got->source, ProfileSource(SubscriptionSource{"new.example.com"}));
    EXPECT_EQ(s.stored(original.id), *got);
    EXPECT_EQ(s.secret(original.id), canonical(new_link));
    EXPECT_EQ(s.file_of(original.id, L"profile.json"), nlohmann::json::parse(kThreeNodes).dump());
}

TEST_F(Edit, WaitsForTheProfileLock) {
    // The test holds the lock itself, so the edit in the other thread has to wait at it.
    auto permit = s.state().op_lock.acquire();
    // Atomic, because the edit's thread writes it while this one reads it.
    std::atomic<bool> done{false};
    std::thread t([&] {
        EXPECT_TRUE(edit(original.id, link_to("new.example.com")));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done);
    // Still only the request of the import in SetUp: the edit waits before it downloads, not just
    // before it writes.
    EXPECT_EQ(s.server.request_count(), 1u);
    // Must come before join(), or the two threads would wait for each other without end.
    permit.release();
    t.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(s.server.request_count(), 2u);
}

// ---------------------------------------------------------------- file import

class FileImport : public Import {
  protected:
    // A folder apart from the store, so the user's files written here do not show up in the
    // picture.
    zorl::test::TempDir files;
    std::expected<Profile, AppError> import_path(const std::filesystem::path& p) {
        return import_file(s.rig.sink, s.state(), zorl::base::path_to_utf8(p));
    }
};

TEST_F(FileImport, FileBecomesAProfileOfItsOwnCopy) {
    const std::string bytes(kTwoNodes);
    const auto path = files.write("home.json", bytes);
    auto got = import_path(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->name, "home");
    // The source holds a path relative to the data folder, with forward slashes, and the user's
    // file name without its folder. The path names the stored copy, not the file that was
    // imported.
    EXPECT_EQ(got->source,
              ProfileSource(FileSource{"profiles/" + got->id + "/profile.json", "home.json"}));
    // A file has no server to sync with, so the state stays never and there is no sync time,
    // unlike a subscription, which starts as ok.
    EXPECT_EQ(got->sync_state, SyncState::never);
    EXPECT_EQ(got->last_synced_at, std::nullopt);
    EXPECT_EQ(got->node_count, 2u);
    EXPECT_EQ(got->kernel_check, KernelCheck::passed);
    EXPECT_EQ(s.stored(got->id), *got);
    // The digest covers the bytes of the user's file, while profile.json below is the parsed
    // configuration written out again. Hashing the stored copy could therefore give another value.
    EXPECT_EQ(s.file_of(got->id, L"source.sha256"), sha256_hex(bytes));
    EXPECT_EQ(s.file_of(got->id, L"profile.json"), nlohmann::json::parse(bytes).dump());
    EXPECT_TRUE(s.secret_keys().empty());
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].first, "profiles-changed");

    // The user's file changes or goes: the stored copy stays. The same bytes again give a
    // second profile with the same digest, which the duplicate query finds.
    auto again = import_path(path);
    ASSERT_TRUE(again);
    EXPECT_NE(again->id, got->id);
    EXPECT_EQ(s.file_of(again->id, L"source.sha256"), sha256_hex(bytes));
    auto dup = find_duplicate_file(s.state(), zorl::base::path_to_utf8(path));
    ASSERT_TRUE(dup && *dup);
    // Two profiles carry this digest by now, and the query returns the one imported first.
    EXPECT_EQ((*dup)->id, got->id);
    std::filesystem::remove(path);
    EXPECT_EQ(s.file_of(got->id, L"profile.json"), nlohmann::json::parse(bytes).dump());
    EXPECT_EQ(s.stored(got->id), *got);
}

// The name is the last path part without its final extension, so "a.b.json" gives "a.b". ".json"
// has nothing before the dot and is kept whole, and "C:\" has no file name, so a default name is
// used. Both kinds of slash separate parts. No file is opened for this.
TEST_F(FileImport, NamesComeFromTheFileName) {
    struct Case {
        std::string path, name, file_name;
    };
    const Case cases[] = {
        {"C:\\x\\home.json", "home", "home.json"}, {"C:\\x\\.json", ".json", ".json"},
        {"C:\\x\\a.b.json", "a.b", "a.b.json"},    {"C:\\x\\plain", "plain", "plain"},
        {"C:/x/机场.yaml", "机场", "机场.yaml"},   {"C:\\", "本地配置", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto names = import_names(c.path);
        EXPECT_EQ(names.name, c.name);
        EXPECT_EQ(names.file_name, c.file_name);
    }
}

TEST_F(FileImport, RefusedFilesLeaveNothing) {
    const auto before = s.picture();
    // One character over the limit of 60 that the message names.
    const std::string long_name(61, 'n');
    struct Case {
        std::filesystem::path path;
        std::string code;
        std::string message;
    };
    // The files are written while this table is built, before the loop. missing.json is only named
    // and never written, so reading it fails. The name "   .json" leaves three spaces, which count
    // as empty.
    const Case cases[] = {
        {files.write("   .json", std::string(kTwoNodes)), "INVALID_ARGUMENT", "名称不能为空"},
        {files.write(long_name + ".json", std::string(kTwoNodes)), "INVALID_ARGUMENT",
         "名称最多 60 个字符"},
        {files.write("list.json", "[1, 2]"), "CONFIG_INVALID", "配置必须是一个 JSON 对象"},
        {files.path() / L"missing.json", "FILE_UNREADABLE", ""},
    };
    // A kernel that refuses everything: names are refused before it would run.
    zorl::test::ScopedEnv refuse(L"FAKE_KERNEL_SCRIPT", LR"({"check_error":"no"})");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto got = import_path(c.path);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(got.error().message(), c.message);
        }
        EXPECT_EQ(s.picture(), before);
    }
    // The index cannot be saved: the new folder goes again.
    zorl::test::ScopedEnv accept(L"FAKE_KERNEL_SCRIPT", std::nullopt);
    // Gives the store an index file to hold. The store has changed with it, so a new picture is
    // needed for the comparison.
    s.rig.add("p-old", "旧", 1);
    const auto with_one = s.picture();
    {
        ReadOnlyHold hold(s.store().index_path());
        auto got = import_path(files.write("ok.json", std::string(kTwoNodes)));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), "INTERNAL");
    }
    // Compared after the hold has ended. The user's ok.json lies outside the store and plays no
    // part in it.
    EXPECT_EQ(s.picture(), with_one);
    EXPECT_TRUE(events().empty());
}

TEST_F(FileImport, CommandsLogTheirOutcome) {
    // Created before the commands run, so that their records are captured.
    zorl::test::LogCapture logs;
    auto got = import_path(files.write("a.json", std::string(kTwoNodes)));
    ASSERT_TRUE(got);
    (void)import_path(files.write("b.json", "nope"));
    (void)import(link_to());
    const auto lines = logs.records_of("zorl_cli_lib::commands");
    std::vector<std::string> messages;
    for (const auto& r : lines) messages.push_back(r.message);
    // At least three, since the commands may log more. The assertion also guards the indexing
    // below.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], "导入文件 profile=" + got->id + " nodes=2");
    // The failure line carries the error code but neither the file name nor its content.
    EXPECT_EQ(messages[1], "导入文件失败 code=CONFIG_INVALID");
    EXPECT_TRUE(messages[2].starts_with("导入订阅 profile=")) << messages[2];
    // The subscription import handled a link with the token in it, so none of the captured
    // messages may contain that token.
    for (const auto& m : messages) EXPECT_EQ(m.find(zorl::test::token()), std::string::npos);
}

}  // namespace
}  // namespace zorl_cli::commands
