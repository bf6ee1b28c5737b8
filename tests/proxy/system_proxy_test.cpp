/*
 * Checks how the Windows proxy settings are read, overwritten, restored and cleaned up, using a
 * separate registry key and a log of notifications instead of the user's live settings. The
 * fixture joins a test key and a log into one backend; tests write raw values, call the backend,
 * then inspect its result, the stored bytes and the notifications. Reads and refused operations
 * must leave the log empty, while each successful write must add one settings-changed and refresh
 * pair. Cases within a test share the key, so loops must reset or overwrite what the previous case
 * left.
 */
#include "src/proxy/system_proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_writer.hpp"
#include "base/win.hpp"
#include "tests/proxy/proxy_test_support.hpp"

namespace zorl_cli::proxy {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using zorl::test::dword_value;
using zorl::test::NotifyLog;
using zorl::test::RawValue;
using zorl::test::sz_value;
using zorl::test::TestKey;
using zorl::test::wide_value;

// Expected error texts are built with the same describe() call rather than written out, so the
// comparisons do not depend on the wording of the system message.
const std::string kBadType = zorl::base::Win32Error{ERROR_BAD_FILE_TYPE}.describe();
const std::string kBadData = zorl::base::Win32Error{ERROR_INVALID_DATA}.describe();

// Malformed text throws here, so a typo in a test payload shows up as an exception and is not
// mistaken for a payload that the backend refused.
nlohmann::json parse(std::string_view text) { return nlohmann::json::parse(text); }

class SystemProxyTest : public ::testing::Test {
  protected:
    // A failed ASSERT inside a void helper returns from the helper only; the calling test is
    // marked as failed but runs on.
    void put(std::wstring_view name, const RawValue& v) { ASSERT_TRUE(key_.put(name, v)); }
    // The three values are deleted first, so nullopt means "absent from the registry" and not
    // "left as the last case had it". ProxyOverride is not touched.
    void put_settings(std::optional<std::uint32_t> enable, std::optional<std::string> server,
                      std::optional<std::string> pac = std::nullopt) {
        key_.remove(L"ProxyEnable");
        key_.remove(L"ProxyServer");
        key_.remove(L"AutoConfigURL");
        if (enable) put(L"ProxyEnable", dword_value(*enable));
        if (server) put(L"ProxyServer", sz_value(*server));
        if (pac) put(L"AutoConfigURL", sz_value(*pac));
    }

    // Members are initialised in declaration order, and the backend is built from the key and the
    // log, so both must stay declared above it.
    TestKey key_{L"sysproxy"};
    NotifyLog notes_;
    WindowsSystemProxy backend_{zorl::test::settings_at(key_, notes_)};
};

TEST_F(SystemProxyTest, SnapshotReadsTheThreeValuesIntoSortedJson) {
    // Absent values appear as null. The second half stores an empty AutoConfigURL and expects "",
    // because a restore must be able to tell "delete the value" from "write an empty one".
    // ProxyOverride is stored too but must not appear in the snapshot.
    auto empty = backend_.snapshot();
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(zorl::base::json::dump(*empty),
              R"({"auto_config_url":null,"proxy_enable":null,"proxy_server":null})");

    put(L"ProxyEnable", dword_value(1));
    put(L"ProxyServer", sz_value("http=10.0.0.1:3128;https=10.0.0.1:3129"));
    put(L"AutoConfigURL", sz_value(""));
    put(L"ProxyOverride", sz_value("<local>"));
    auto full = backend_.snapshot();
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(
        zorl::base::json::dump(*full),
        R"({"auto_config_url":"","proxy_enable":1,"proxy_server":"http=10.0.0.1:3128;https=10.0.0.1:3129"})");
    EXPECT_THAT(notes_.take(), IsEmpty());
}

TEST_F(SystemProxyTest, ReadsEveryStoredFormOfTheValues) {
    struct Case {
        const char* what;
        RawValue enable;
        RawValue server;
        std::uint32_t expect_enable;
        std::string expect_server;
    };
    // Big-endian bytes 0,0,0,2 read as 2. The multi-string has an explicit length of 9 (3 + 1 + 3
    // + 2 characters) because constructing from the bare literal would stop at its first NUL. Five
    // bytes of UTF-16 hold two whole characters, giving "ab".
    const Case cases[] = {
        {"big-endian number, expandable text kept unexpanded",
         RawValue{REG_DWORD_BIG_ENDIAN, {0, 0, 0, 2}}, wide_value(REG_EXPAND_SZ, L"%HOST%:80"), 2,
         "%HOST%:80"},
        {"multi-string: inner NULs become line feeds, trailing ones go", dword_value(0xFFFFFFFF),
         wide_value(REG_MULTI_SZ, std::wstring(L"a:1\0b:2\0\0", 9)), 0xFFFFFFFF, "a:1\nb:2"},
        {"unpaired surrogate replaced, no terminating NUL", dword_value(1),
         wide_value(REG_SZ, std::wstring(L"x\xD800y", 3), false), 1, "x\uFFFDy"},
        {"odd byte count: the last byte is dropped", dword_value(1),
         RawValue{REG_SZ, {'a', 0, 'b', 0, 'c'}}, 1, "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put(L"ProxyEnable", c.enable);
        put(L"ProxyServer", c.server);
        auto snap = backend_.snapshot();
        ASSERT_TRUE(snap.has_value()) << snap.error();
        EXPECT_EQ((*snap)["proxy_enable"], c.expect_enable);
        EXPECT_EQ((*snap)["proxy_server"], c.expect_server);
    }
}

TEST_F(SystemProxyTest, SnapshotFailsOnValuesOfTheWrongTypeOrSize) {
    put(L"ProxyEnable", sz_value("1"));
    put(L"ProxyServer", sz_value("127.0.0.1:17890"));
    EXPECT_EQ(backend_.snapshot().error(), "读 ProxyEnable 失败：" + kBadType);
    // Readers that only ask what is in force see no proxy; the clean-up leaves it alone.
    EXPECT_EQ(backend_.read_current_proxy().value(), std::nullopt);
    EXPECT_EQ(backend_.clear_orphaned_proxy().value(), 0u);
    EXPECT_EQ(key_.get(L"ProxyServer"), sz_value("127.0.0.1:17890"));

    // The type is right but eight bytes are too many for a DWORD, so the error is about the data.
    // The same eight bytes as REG_QWORD fail on the type instead: a wider integer is not narrowed,
    // even when its value would fit.
    put(L"ProxyEnable", RawValue{REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(backend_.snapshot().error(), "读 ProxyEnable 失败：" + kBadData);
    put(L"ProxyEnable", RawValue{REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}});
    EXPECT_EQ(backend_.snapshot().error(), "读 ProxyEnable 失败：" + kBadType);

    // Each value is repaired before the next is broken, so only one is bad at a time and the
    // message must name that one.
    put(L"ProxyEnable", dword_value(1));
    put(L"ProxyServer", RawValue{REG_BINARY, {1, 2}});
    EXPECT_EQ(backend_.snapshot().error(), "读 ProxyServer 失败：" + kBadType);
    put(L"ProxyServer", sz_value("x"));
    put(L"AutoConfigURL", dword_value(5));
    EXPECT_EQ(backend_.snapshot().error(), "读 AutoConfigURL 失败：" + kBadType);
}

TEST_F(SystemProxyTest, SetPointsAtTheLocalPortAndRemovesTheScript) {
    put_settings(0, "10.0.0.1:3128", "http://wpad/proxy.pac");
    put(L"ProxyOverride", sz_value("<local>"));
    ASSERT_TRUE(backend_.set(17890).has_value());
    EXPECT_EQ(key_.get(L"ProxyEnable"), dword_value(1));
    EXPECT_EQ(key_.get(L"ProxyServer"), sz_value("127.0.0.1:17890"));
    EXPECT_EQ(key_.get(L"AutoConfigURL"), std::nullopt);
    EXPECT_EQ(key_.get(L"ProxyOverride"), sz_value("<local>"));
    // The order matters to this check: settings changed (39) first, then refresh (37). Taking the
    // log also empties it, which is why the second set below again sees just one pair.
    EXPECT_THAT(notes_.take(), ElementsAre(kOptionSettingsChanged, kOptionRefresh));

    // No script to remove is no failure either.
    ASSERT_TRUE(backend_.set(17899).has_value());
    EXPECT_EQ(key_.get(L"ProxyServer"), sz_value("127.0.0.1:17899"));
    EXPECT_THAT(notes_.take(), ElementsAre(39u, 37u));
}

TEST_F(SystemProxyTest, RestorePutsBackWhatThePayloadHolds) {
    struct Case {
        const char* payload;
        std::optional<RawValue> enable, server, pac;
    };
    // A null member and a missing member both delete the value, while "" is written as an empty
    // string. Unknown members are ignored. The array form is positional: enable, server, script.
    // 4294967295 is the largest number a DWORD holds and must survive unchanged.
    const Case cases[] = {
        {R"({"proxy_enable":null,"proxy_server":null,"auto_config_url":null})", {}, {}, {}},
        {R"({"proxy_enable":0})", dword_value(0), {}, {}},
        {R"({"proxy_enable":1,"proxy_server":"10.0.0.1:3128","auto_config_url":"","extra":true})",
         dword_value(1), sz_value("10.0.0.1:3128"), sz_value("")},
        {R"([4294967295,"a:1","http://pac"])", dword_value(0xFFFFFFFF), sz_value("a:1"),
         sz_value("http://pac")},
        {R"([null,null,"http://pac"])", {}, {}, sz_value("http://pac")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // All three values start out present and different from the payloads, so one that the
        // restore failed to delete or overwrite would be noticed.
        put_settings(1, "127.0.0.1:17890", "http://old");
        ASSERT_TRUE(backend_.restore_system_proxy(parse(c.payload)).has_value());
        EXPECT_EQ(key_.get(L"ProxyEnable"), c.enable);
        EXPECT_EQ(key_.get(L"ProxyServer"), c.server);
        EXPECT_EQ(key_.get(L"AutoConfigURL"), c.pac);
        EXPECT_THAT(notes_.take(), ElementsAre(39u, 37u));
    }
}

TEST_F(SystemProxyTest, RestoreOfAnUnreadablePayloadWritesNothing) {
    // An array needs exactly three elements, so two and four are both refused. 4294967296 is one
    // past the DWORD range, and 1.0 is refused because it is a floating-point number, although its
    // value is whole.
    const char* payloads[] = {
        R"("proxy")",
        R"(null)",
        R"(true)",
        R"(1)",
        R"([1,"a"])",
        R"([1,"a","b","c"])",
        R"({"proxy_enable":4294967296})",
        R"({"proxy_enable":-1})",
        R"({"proxy_enable":1.0})",
        R"({"proxy_server":5})",
    };
    for (const char* text : payloads) {
        SCOPED_TRACE(text);
        put_settings(1, "127.0.0.1:17890");
        auto r = backend_.restore_system_proxy(parse(text));
        ASSERT_FALSE(r.has_value());
        EXPECT_THAT(r.error(), StartsWith("解析系统代理备份失败："));
        // The message must be longer than its prefix, meaning that some detail about the failure
        // follows it.
        EXPECT_GT(r.error().size(), std::string_view("解析系统代理备份失败：").size());
        EXPECT_EQ(key_.get(L"ProxyEnable"), dword_value(1));
        EXPECT_EQ(key_.get(L"ProxyServer"), sz_value("127.0.0.1:17890"));
        EXPECT_THAT(notes_.take(), IsEmpty());
    }
}

TEST_F(SystemProxyTest, SnapshotSetRestoreRoundTrip) {
    put_settings(1, "10.0.0.1:3128", "http://wpad/proxy.pac");
    // The snapshot has to be taken before set(), which overwrites the server and deletes the
    // script; after that, this JSON is the only copy from which restore can recreate them.
    const auto before = backend_.snapshot().value();
    ASSERT_TRUE(backend_.set(17893).has_value());
    EXPECT_EQ(backend_.read_current_proxy().value(), "127.0.0.1:17893");
    ASSERT_TRUE(backend_.restore_system_proxy(before).has_value());
    EXPECT_EQ(backend_.snapshot().value(), before);
    EXPECT_EQ(key_.get(L"AutoConfigURL"), sz_value("http://wpad/proxy.pac"));
}

TEST_F(SystemProxyTest, CurrentProxyIsOnlyAnEnabledNonEmptyServer) {
    struct Case {
        std::optional<RawValue> enable;
        std::optional<RawValue> server;
        std::optional<std::string> expected;
    };
    // Any non-zero enable value tried here counts as on, including 2, and the server text is
    // returned with its spaces intact. A server of the wrong type reads as no proxy, where
    // snapshot() would report an error.
    const Case cases[] = {
        {dword_value(1), sz_value("127.0.0.1:17890"), "127.0.0.1:17890"},
        {dword_value(2), sz_value(" 10.0.0.1:3128 "), " 10.0.0.1:3128 "},
        {dword_value(0), sz_value("127.0.0.1:17890"), std::nullopt},
        {std::nullopt, sz_value("127.0.0.1:17890"), std::nullopt},
        {dword_value(1), std::nullopt, std::nullopt},
        {dword_value(1), sz_value(""), std::nullopt},
        {dword_value(1), RawValue{REG_BINARY, {1}}, std::nullopt},
    };
    for (const auto& c : cases) {
        key_.remove(L"ProxyEnable");
        key_.remove(L"ProxyServer");
        if (c.enable) put(L"ProxyEnable", *c.enable);
        if (c.server) put(L"ProxyServer", *c.server);
        EXPECT_EQ(backend_.read_current_proxy().value(), c.expected);
        const auto servers = backend_.current_servers().value();
        if (c.expected)
            EXPECT_THAT(servers, ElementsAre(*c.expected));
        else
            EXPECT_THAT(servers, IsEmpty());
    }
    EXPECT_THAT(notes_.take(), IsEmpty());
}

TEST(BackupServer, IsTheServerThePayloadHadInForce) {
    // No fixture is needed, since the answer is worked out from the payload passed in; the
    // notifier is left empty.
    const WindowsSystemProxy backend(InternetSettings{HKEY_CURRENT_USER, L"Software\\nowhere", {}});
    struct Case {
        const char* payload;
        std::optional<std::string> expected;
    };
    // Stricter than reading the live settings: enable must be 1 here, so 2 yields nothing.
    // Payloads that restore would refuse, such as a bare string or a two-element array, give
    // nullopt and not an error.
    const Case cases[] = {
        {R"({"proxy_enable":1,"proxy_server":"10.0.0.1:3128","auto_config_url":null})",
         "10.0.0.1:3128"},
        {R"([1,"10.0.0.1:3128",null])", "10.0.0.1:3128"},
        {R"({"proxy_enable":1,"proxy_server":""})", std::nullopt},
        {R"({"proxy_enable":2,"proxy_server":"10.0.0.1:3128"})", std::nullopt},
        {R"({"proxy_enable":null,"proxy_server":"10.0.0.1:3128"})", std::nullopt},
        {R"({"proxy_enable":1})", std::nullopt},
        {R"("10.0.0.1:3128")", std::nullopt},
        {R"([1,"10.0.0.1:3128"])", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backend.backup_server(parse(c.payload)), c.expected) << c.payload;
}

TEST_F(SystemProxyTest, ClearOrphanedProxyRemovesOnlyTheClientsOwnEndpoint) {
    struct Case {
        std::optional<std::uint32_t> enable;
        std::string server;
        std::uint32_t cleared;
    };
    // Clearing needs both a non-zero enable value and a server that is_own_endpoint accepts. So 3
    // with port +17895 is cleared, while port 17900, the name localhost, and a disabled or missing
    // enable value leave the settings alone.
    const Case cases[] = {
        {1, "127.0.0.1:17899", 1},
        {1, "127.0.0.1:17890", 1},
        {3, "127.0.0.1:+17895", 1},
        {1, "127.0.0.1:17900", 0},
        {1, "localhost:17890", 0},
        {0, "127.0.0.1:17890", 0},
        {std::nullopt, "127.0.0.1:17890", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        put_settings(c.enable, c.server, "http://pac");
        EXPECT_EQ(backend_.clear_orphaned_proxy().value(), c.cleared);
        if (c.cleared == 1) {
            // Enable is written as 0 and stays present, whereas the server value is deleted.
            // Unlike set(), the clean-up keeps the script in both outcomes.
            EXPECT_EQ(key_.get(L"ProxyEnable"), dword_value(0));
            EXPECT_EQ(key_.get(L"ProxyServer"), std::nullopt);
            EXPECT_THAT(notes_.take(), ElementsAre(39u, 37u));
        } else {
            EXPECT_EQ(key_.get(L"ProxyServer"), sz_value(c.server));
            EXPECT_THAT(notes_.take(), IsEmpty());
        }
        EXPECT_EQ(key_.get(L"AutoConfigURL"), sz_value("http://pac"));
    }
}

TEST(OwnEndpoint, AcceptsExactlyTheLoopbackMixedPorts) {
    // Ports 17890 to 17899 are accepted, both ends included. The port is compared as a number, so
    // a leading plus sign or zero does not matter.
    for (const char* yes :
         {"127.0.0.1:17890", "127.0.0.1:17899", "127.0.0.1:+17890", "127.0.0.1:017890"})
        EXPECT_TRUE(is_own_endpoint(yes)) << yes;
    for (const char* no :
         {"127.0.0.1:17900", "127.0.0.1:17889", "localhost:17890", "127.0.0.1:", "127.0.0.1:+",
          "127.0.0.1:17890 ", " 127.0.0.1:17890", "127.0.0.1:-17890", "127.0.0.1:1789a",
          "http=127.0.0.1:17890;https=127.0.0.1:17890", "127.0.0.1:99999999999999999017890"})
        EXPECT_FALSE(is_own_endpoint(no)) << no;
}

TEST(OpenInternetSettings, AMissingKeyFailsEveryRegistryOperation) {
    TestKey missing(L"sysproxy-missing", false);
    NotifyLog notes;
    const WindowsSystemProxy backend(zorl::test::settings_at(missing, notes));
    const auto expected_prefix = "打开 Internet Settings 失败：";
    const std::string not_found = zorl::base::Win32Error{ERROR_FILE_NOT_FOUND}.describe();
    EXPECT_EQ(backend.snapshot().error(), expected_prefix + not_found);
    EXPECT_EQ(backend.set(17890).error(), expected_prefix + not_found);
    // The payload is valid, so the failure can only come from opening the key and not from
    // parsing.
    EXPECT_EQ(backend.restore_system_proxy(parse("[0,null,null]")).error(),
              expected_prefix + not_found);
    EXPECT_EQ(backend.read_current_proxy().error(), expected_prefix + not_found);
    EXPECT_EQ(backend.current_servers().error(), expected_prefix + not_found);
    EXPECT_EQ(backend.clear_orphaned_proxy().error(), expected_prefix + not_found);
    EXPECT_THAT(notes.take(), IsEmpty());
    // The key is never created.
    EXPECT_EQ(TestKey::read_raw(missing.path(), L""), std::nullopt);
    // Opening the key by its path must fail too, which rules out a key that exists but merely has
    // no values.
    EXPECT_FALSE(zorl::base::registry::RegKey::open(HKEY_CURRENT_USER, missing.path(), KEY_READ)
                     .has_value());
}

}  // namespace
}  // namespace zorl_cli::proxy
