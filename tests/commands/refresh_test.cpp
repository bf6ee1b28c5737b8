#include "src/commands/refresh.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "src/commands/profile_commands.hpp"
#include "tests/commands/subscription_rig.hpp"
#include "tests/support/log_capture.hpp"

namespace zorl_cli::commands {
namespace {

using Json = nlohmann::ordered_json;
using zorl::test::kNoNodes;
using zorl::test::kThreeNodes;
using zorl::test::kTwoNodes;
using zorl::test::link_to;
using zorl::test::ReadOnlyHold;
using zorl::test::Reply;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(SyncError, KeepsAtMostTwoHundredCharacters) {
    struct Case {
        std::string text, kept;
    };
    const Case cases[] = {
        {"", ""},
        {repeat("a", 200), repeat("a", 200)},
        {repeat("a", 201), repeat("a", 200) + "…"},
        {repeat("错", 200), repeat("错", 200)},
        {repeat("错", 250), repeat("错", 200) + "…"},
        // Four-byte characters count one each.
        {repeat("😀", 199) + "ab", repeat("😀", 199) + "a…"},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_sync_error(c.text), c.kept) << c.text.size();
}

class Refresh : public ::testing::Test {
  protected:
    zorl::test::SubscriptionRig s;
    Profile original;

    void SetUp() override {
        auto got = import_url(s.rig.sink, s.state(), link_to(), s.downloader());
        ASSERT_TRUE(got) << got.error().message();
        original = *got;
    }
    std::expected<Profile, AppError> refresh(std::string_view id) {
        return refresh_profile(s.state(), id, s.downloader());
    }
    // What a recorded failure keeps: everything but the two sync fields.
    void expect_kept(const Profile& got) {
        Profile expected = original;
        expected.sync_state = got.sync_state;
        expected.sync_error = got.sync_error;
        EXPECT_EQ(got, expected);
        EXPECT_EQ(s.stored(original.id), got);
    }
};

TEST_F(Refresh, SuccessReplacesTheConfiguration) {
    ASSERT_TRUE(store::update(s.store(), original.id, [](Profile& p) {
        p.sync_state = SyncState::failed;
        p.sync_error = "同步超时";
        p.current_node = "b";
        p.name = "我的";
        return true;
    }));
    s.serve(kThreeNodes);
    auto got = refresh(original.id);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->node_count, 3u);
    EXPECT_EQ(got->sync_state, SyncState::ok);
    EXPECT_EQ(got->sync_error, std::nullopt);
    EXPECT_EQ(got->kernel_check, KernelCheck::passed);
    EXPECT_GE(*got->last_synced_at, *original.last_synced_at);
    // Kept: name, source, creation, mode, scope, the remembered node, the digest.
    EXPECT_EQ(got->name, "我的");
    EXPECT_EQ(got->current_node, "b");
    EXPECT_EQ(got->source, original.source);
    EXPECT_EQ(got->created_at, original.created_at);
    EXPECT_EQ(s.stored(original.id), *got);
    EXPECT_EQ(s.file_of(original.id, L"profile.json"), nlohmann::json::parse(kThreeNodes).dump());
    EXPECT_EQ(s.file_of(original.id, L"source.sha256"),
              link_digest(*subscription_url::parse(link_to())));
    // refresh_profile itself sends nothing (the one event is the import's).
    EXPECT_EQ(s.rig.sink.events().size(), 1u);

    // No nodes: stored with node count 0, unavailable, and runtime.json deleted.
    s.serve(kNoNodes);
    got = refresh(original.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->node_count, 0u);
    EXPECT_EQ(got->kernel_check, KernelCheck::unavailable);
    EXPECT_EQ(got->sync_state, SyncState::ok);
    EXPECT_FALSE(s.file_of(original.id, L"runtime.json"));
}

TEST_F(Refresh, SubscriptionFailuresAreRecordedOnTheProfile) {
    struct Case {
        const char* what;
        Reply reply;
        std::optional<std::wstring> script;
        SyncState state;
        std::string error;
    };
    const std::string big(524289, ' ');
    const std::vector<Case> cases = {
        {"401",
         Reply::text(401, ""),
         {},
         SyncState::unauthorized,
         "链接已失效，回主客户端重新复制"},
        {"403", Reply::text(403, ""), {}, SyncState::failed, "账户不可用"},
        {"429 120",
         Reply::text(429, "").header("Retry-After", "120"),
         {},
         SyncState::failed,
         "请求太频繁，120 秒后再试"},
        {"429 +7",
         Reply::text(429, "").header("Retry-After", "+7"),
         {},
         SyncState::failed,
         "请求太频繁，7 秒后再试"},
        {"429 date",
         Reply::text(429, "").header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"),
         {},
         SyncState::failed,
         "请求太频繁，稍后再试"},
        {"429 -5",
         Reply::text(429, "").header("Retry-After", "-5"),
         {},
         SyncState::failed,
         "请求太频繁，稍后再试"},
        {"429", Reply::text(429, ""), {}, SyncState::failed, "请求太频繁，稍后再试"},
        {"302",
         Reply::text(302, "").header("Location", "https://elsewhere.example/"),
         {},
         SyncState::failed,
         "同步失败（HTTP 302）"},
        {"500",
         Reply::text(500, "\n\r\nupstream down\nmore"),
         {},
         SyncState::failed,
         "同步失败（HTTP 500）：upstream down"},
        {"204", Reply::text(204, ""), {}, SyncState::failed, "同步失败（HTTP 204）"},
        {"too big",
         Reply::text(200, big),
         {},
         SyncState::failed,
         "配置过大（524289 字节，上限 524288）"},
        {"not UTF-8",
         Reply::text(200, "{\"a\":\"\xff\"}"),
         {},
         SyncState::failed,
         "服务器返回的内容不是 UTF-8 文本"},
        {"no outbounds", Reply::text(200, "{}"), {}, SyncState::failed, "配置里没有 outbounds "},
        {"kernel refuses", Reply::text(200, std::string(kThreeNodes)),
         LR"({"check_error":"outbound c: unknown"})", SyncState::failed, ""},
    };
    const auto before = s.picture();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s.serve(c.reply);
        zorl::test::ScopedEnv script(L"FAKE_KERNEL_SCRIPT", c.script);
        auto got = refresh(original.id);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->sync_state, c.state);
        ASSERT_TRUE(got->sync_error);
        if (c.error.empty()) {
            EXPECT_TRUE(got->sync_error->starts_with("内核不认这份配置 ")) << *got->sync_error;
            EXPECT_NE(got->sync_error->find("outbound c: unknown"), std::string::npos);
        } else {
            EXPECT_EQ(*got->sync_error, c.error);
        }
        expect_kept(*got);
        // The files are those of the last good download; only the index entry changed.
        auto now = s.picture();
        now.erase("profiles.json");
        auto was = before;
        was.erase("profiles.json");
        EXPECT_EQ(now, was);
    }
}

TEST_F(Refresh, BodyAtTheLimitPasses) {
    // A configuration padded with blanks to exactly 524288 bytes.
    std::string body(kTwoNodes);
    body.resize(524288, ' ');
    s.serve(body);
    auto got = refresh(original.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sync_state, SyncState::ok);
    body.push_back(' ');
    Reply chunked = Reply::text(200, body);
    chunked.framing = Reply::Framing::chunked;
    chunked.piece_size = 65536;
    s.serve(chunked);
    got = refresh(original.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sync_error, "配置过大（超过 524288 字节上限）");
}

TEST_F(Refresh, TheStoredLinkDecides) {
    // No link on this machine.
    ASSERT_TRUE(s.state().secrets->remove(original.id));
    auto got = refresh(original.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sync_state, SyncState::failed);
    EXPECT_EQ(got->sync_error, "这台机器上读不到这条订阅的链接；重新粘贴一次可恢复");
    expect_kept(*got);

    // A link that no longer passes the checks counts as unauthorized.
    ASSERT_TRUE(s.state().secrets->set(original.id, "https://sub.example.com/v1/mobile/profile"));
    got = refresh(original.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sync_state, SyncState::unauthorized);
    const auto refusal =
        subscription_url::parse("https://sub.example.com/v1/mobile/profile").error();
    EXPECT_EQ(got->sync_error, refusal.message() + " " + refusal.hint());
    expect_kept(*got);
    EXPECT_EQ(s.server.request_count(), 1u);  // only the import's
}

TEST_F(Refresh, RequestFailuresAreErrorsAndChangeNothing) {
    s.rig.add("f1", "文件", 5, std::string(kTwoNodes));
    const auto before = s.picture();
    auto unknown = refresh("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code(), "NOT_FOUND");
    EXPECT_EQ(unknown.error().message(), "这套配置已经不存在了");
    EXPECT_EQ(unknown.error().hint(), "刷新列表。");
    auto file = refresh("f1");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().code(), "INVALID_ARGUMENT");
    EXPECT_EQ(file.error().message(), "文件导入的配置不参与同步");
    EXPECT_EQ(file.error().hint(), "要换内容就重新导入一份文件。");
    EXPECT_EQ(s.picture(), before);

    // The secret store cannot be read.
    {
        const auto secrets = s.data() / L"secrets.enc";
        const auto aside = s.data() / L"secrets.aside";
        std::filesystem::rename(secrets, aside);
        std::filesystem::create_directory(secrets);
        auto got = refresh(original.id);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), "INTERNAL");
        EXPECT_TRUE(got.error().message().starts_with("读取订阅链接失败："))
            << got.error().message();
        EXPECT_EQ(got.error().hint(), "重新粘贴一次链接。");
        std::filesystem::remove(secrets);
        std::filesystem::rename(aside, secrets);
    }
    EXPECT_EQ(s.picture(), before);

    // Each write failing in turn: the error comes back and the files and the index are those
    // of before.
    s.serve(kThreeNodes);
    const auto dir = s.dir_of(original.id);
    for (const std::filesystem::path& held :
         {dir / L"profile.json", dir / L"runtime.json", s.store().index_path()}) {
        SCOPED_TRACE(held.filename().string());
        ReadOnlyHold hold(held);
        auto got = refresh(original.id);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code(), "INTERNAL");
        EXPECT_EQ(s.picture(), before);
    }
    // Nothing held: it goes through.
    ASSERT_TRUE(refresh(original.id));
}

TEST_F(Refresh, ProfileRemovedDuringTheDownloadIsNotRecreated) {
    auto download = [this, inner = s.downloader()](const subscription_url::SubscriptionLink& l) {
        EXPECT_TRUE(store::remove(s.store(), original.id));
        return inner(l);
    };
    s.serve(kThreeNodes);
    auto got = refresh_profile(s.state(), original.id, download);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "NOT_FOUND");
    EXPECT_FALSE(std::filesystem::exists(s.dir_of(original.id)));
    EXPECT_FALSE(store::get(s.store(), original.id).value());

    // Removed while a failure is being recorded: NOT_FOUND as well.
    auto again = import_url(s.rig.sink, s.state(), link_to(), s.downloader());
    ASSERT_TRUE(again);
    s.serve(Reply::text(403, ""));
    auto gone = [this, id = again->id,
                 inner = s.downloader()](const subscription_url::SubscriptionLink& l) {
        EXPECT_TRUE(store::remove(s.store(), id));
        return inner(l);
    };
    got = refresh_profile(s.state(), again->id, gone);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), "NOT_FOUND");
    EXPECT_FALSE(store::get(s.store(), again->id).value());
}

TEST_F(Refresh, RefreshesTakeTurns) {
    // The first download waits until the second refresh has been started; the second still
    // downloads only after the first one ended.
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> calls{0};
    auto download = [&, inner = s.downloader()](const subscription_url::SubscriptionLink& l) {
        const int now = ++running;
        most = std::max(most.load(), now);
        if (++calls == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto got = inner(l);
        --running;
        return got;
    };
    s.serve(kThreeNodes);
    std::thread first([&] { EXPECT_TRUE(refresh_profile(s.state(), original.id, download)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.serve(kNoNodes);
    std::thread second([&] { EXPECT_TRUE(refresh_profile(s.state(), original.id, download)); });
    first.join();
    second.join();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(most, 1);
}

TEST_F(Refresh, CommandLogsAndTellsThePage) {
    zorl::test::LogCapture logs;
    s.serve(Reply::text(403, ""));
    auto recorded = profile_refresh(s.rig.sink, s.state(), original.id, s.downloader());
    ASSERT_TRUE(recorded);
    auto missing = profile_refresh(s.rig.sink, s.state(), "nope", s.downloader());
    ASSERT_FALSE(missing);

    const auto events = s.rig.sink.events();
    ASSERT_EQ(events.size(), 2u);  // the import's, then this refresh's
    EXPECT_EQ(events[1].first, "sync-changed");
    EXPECT_EQ(events[1].second, Json::parse(zorl::base::json::to_text(*recorded)));
    EXPECT_EQ(events[1].second["sync_state"], "failed");

    std::vector<std::string> lines;
    for (const auto& r : logs.records_of("zorl_cli_lib::commands")) lines.push_back(r.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"刷新订阅 profile=" + original.id + " nodes=2",
                                               "刷新订阅失败 profile=nope code=NOT_FOUND"}));
}

}  // namespace
}  // namespace zorl_cli::commands
