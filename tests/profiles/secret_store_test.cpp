#include "src/profiles/secret_store.hpp"

#include <wincred.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/random.hpp"
#include "base/registry.hpp"
#include "base/text.hpp"
#include "base/base64.hpp"
#include "tests/support/temp_dir.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli {
namespace {

namespace fs = std::filesystem;
using secret_store::SecretsFile;

std::string random_hex() {
    const std::uint64_t v = zorl::base::random_u64();
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (int shift = 60; shift >= 0; shift -= 4) s += digits[(v >> shift) & 0xF];
    return s;
}

using zorl::test::TempDir;

// Results as short texts, so that a failing comparison prints what came back.
std::string show(const std::expected<std::optional<std::string>, std::string>& r) {
    if (!r) return "error: " + r.error();
    if (!*r) return "none";
    return "value: " + **r;
}
std::string show(const std::expected<void, std::string>& r) {
    return r ? "ok" : "error: " + r.error();
}
std::string show(const std::expected<std::string, std::string>& r) {
    return r ? "value: " + *r : "error: " + r.error();
}

std::string read_text(const fs::path& p) {
    auto r = zorl::base::read_file(p);
    return r ? *r : std::string("<unreadable>");
}

void write_text(const fs::path& p, std::string_view text) {
    ASSERT_TRUE(
        zorl::base::replace_file(p, text, L".w.tmp", zorl::base::TempOpen::create_or_truncate));
}

zorl::base::crypto::AesGcm cipher_for(std::string_view machine) {
    auto c = secret_store::derive_key(machine);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
}

// The file backend under this machine's identifier, the way `open` builds it.
class FileBackend : public ::testing::Test {
  protected:
    FileBackend() : file_(dir_.path() / "secrets.enc"), store_(file_, cipher_for(this_machine())) {}

    static std::string this_machine() {
        auto id = secret_store::machine_id();
        EXPECT_TRUE(id.has_value());
        return id.value_or("");
    }
    nlohmann::json file_json() const { return nlohmann::json::parse(read_text(file_)); }

    TempDir dir_;
    fs::path file_;
    FileSecretStore store_;
};

TEST_F(FileBackend, StartsWithoutAFileAndCreatesItOnTheFirstSet) {
    EXPECT_EQ(show(store_.get("p1")), "none");
    EXPECT_TRUE(store_.remove("p1").has_value());
    EXPECT_FALSE(fs::exists(file_));

    ASSERT_TRUE(store_.set("p1", "https://zorl:zl_token@example.com/v1/mobile/profile"));
    ASSERT_TRUE(fs::exists(file_));
    const auto j = file_json();
    EXPECT_EQ(j["version"], 0);
    EXPECT_EQ(j.size(), 3u);
    EXPECT_TRUE(j["p1"].is_string());
    EXPECT_TRUE(j["__verify"].is_string());
    EXPECT_EQ(read_text(file_).find("zl_token"), std::string::npos);
    EXPECT_EQ(show(store_.get("p1")),
              "value: " + std::string("https://zorl:zl_token@example.com/v1/mobile/profile"));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(FileBackend, WritesVersionFirstThenEntriesInByteOrder) {
    ASSERT_TRUE(store_.set("b", "2"));
    ASSERT_TRUE(store_.set("a", "1"));
    ASSERT_TRUE(store_.set("Z", "3"));
    const std::string text = read_text(file_);
    const auto j = file_json();
    const std::string expected = "{\n  \"version\": 0,\n  \"Z\": " + j["Z"].dump() +
                                 ",\n  \"__verify\": " + j["__verify"].dump() +
                                 ",\n  \"a\": " + j["a"].dump() + ",\n  \"b\": " + j["b"].dump() +
                                 "\n}";
    EXPECT_EQ(text, expected);
}

TEST_F(FileBackend, RoundTripsTrimmedTextsAndSealsEachTimeAfresh) {
    ASSERT_TRUE(store_.set("p", " \t订阅 链接\u3000\n"));
    EXPECT_EQ(show(store_.get("p")), "value: " + std::string("订阅 链接"));
    const std::string first = file_json()["p"];
    ASSERT_TRUE(store_.set("p", "订阅 链接"));
    const std::string second = file_json()["p"];
    EXPECT_NE(first, second);  // fresh nonce
    // nonce (12) + text (13 bytes of UTF-8) + tag (16)
    EXPECT_EQ(zorl::base::base64::decode(second)->size(), 12u + 13u + 16u);
    EXPECT_EQ(show(store_.get("p")), "value: " + std::string("订阅 链接"));

    for (std::string_view blank : {"", "   ", "\u3000\n"}) {
        EXPECT_EQ(show(store_.set("q", blank)),
                  "error: "
                  "凭据内容为空");
    }
    EXPECT_FALSE(file_json().contains("q"));
}

TEST_F(FileBackend, VerifyEntrySealsTheBuildTagAndIsKeptOnce) {
    ASSERT_TRUE(store_.set("a", "1"));
    const std::string verify = file_json()["__verify"];
    EXPECT_EQ(show(secret_store::unseal(cipher_for(this_machine()), verify)),
              "value: " + std::string(zorl::build::secret_verify_tag));
    ASSERT_TRUE(store_.set("b", "2"));
    ASSERT_TRUE(store_.remove("a"));
    EXPECT_EQ(file_json()["__verify"], verify);
}

TEST_F(FileBackend, DeletingTheLastEntryRemovesTheFile) {
    ASSERT_TRUE(store_.set("a", "1"));
    const std::string verify = file_json()["__verify"];
    ASSERT_TRUE(store_.remove("a"));
    EXPECT_FALSE(fs::exists(file_));
    ASSERT_TRUE(store_.set("a", "1"));
    EXPECT_EQ(file_json()["version"], 0);
    EXPECT_NE(file_json()["__verify"], verify);
}

TEST_F(FileBackend, KeepsTheVersionNumberAndTheLastOfARepeatedEntry) {
    ASSERT_TRUE(store_.set("a", "first"));
    ASSERT_TRUE(store_.set("b", "second"));
    const auto j = file_json();
    // Hand-made file: version 3, entry "a" twice (the last one wins).
    write_text(file_, "{\"a\": " + j["b"].dump() + ", \"version\": 3, \"__verify\": " +
                          j["__verify"].dump() + ", \"a\": " + j["a"].dump() + "}");
    EXPECT_EQ(show(store_.get("a")), "value: " + std::string("first"));
    ASSERT_TRUE(store_.set("c", "x"));
    EXPECT_EQ(file_json()["version"], 3);
    ASSERT_TRUE(store_.remove("c"));
    EXPECT_EQ(file_json()["version"], 3);
    EXPECT_EQ(file_json()["a"], j["a"]);
}

TEST_F(FileBackend, RefusesTheFilesOwnMemberNamesAsKeys) {
    ASSERT_TRUE(store_.set("a", "1"));
    const std::string before = read_text(file_);
    for (std::string_view key : {"version", "__verify"}) {
        EXPECT_FALSE(store_.set(key, "x").has_value()) << key;
        EXPECT_FALSE(store_.get(key).has_value()) << key;
        EXPECT_FALSE(store_.remove(key).has_value()) << key;
    }
    EXPECT_EQ(read_text(file_), before);
    EXPECT_EQ(show(store_.get("a")), "value: " + std::string("1"));
}

TEST_F(FileBackend, ADamagedFileBlocksEveryOperationAndStaysAsItIs) {
    const std::string_view damaged[] = {
        "",
        "not json",
        "[]",
        "{}",                          // no version
        "{\"a\": \"x\"}",              // no version
        "{\"version\": 0, \"a\": 5}",  // an entry that is not a string
        "{\"version\": 0, \"a\": null}",
        "{\"version\": \"0\"}",
        "{\"version\": 1.0}",
        "{\"version\": -1}",
        "{\"version\": 4294967296}",
        "{\"version\": 0, \"version\": 0}",
        "{\"version\": 0} x",
        "{\"version\": 0, \"a\": \"\xff\"}",  // not UTF-8
    };
    for (std::string_view text : damaged) {
        SCOPED_TRACE(text);
        write_text(file_, text);
        const std::string want = "凭据文件损坏";
        EXPECT_EQ(show(store_.get("a")), "error: " + want);
        EXPECT_EQ(show(store_.set("a", "y")), "error: " + want);
        EXPECT_EQ(show(store_.remove("a")), "error: " + want);
        EXPECT_EQ(read_text(file_), text);
    }
}

TEST_F(FileBackend, ADamagedEntryFailsOnlyItsOwnGet) {
    ASSERT_TRUE(store_.set("good", "1"));
    const std::string sealed = file_json()["good"];
    auto raw = *zorl::base::base64::decode(sealed);
    raw.back() ^= 0x01;  // tag
    const std::string flipped = zorl::base::base64::encode(raw);
    const std::string short_value = zorl::base::base64::encode(std::vector<std::uint8_t>(27));
    const std::string not_base64 = sealed.substr(0, sealed.size() - 1) + "!";
    for (const std::string& bad : {flipped, short_value, not_base64}) {
        SCOPED_TRACE(bad);
        auto j = file_json();
        j["bad"] = bad;
        write_text(file_, j.dump());
        EXPECT_EQ(show(store_.get("bad")),
                  "error: "
                  "凭据文件损坏");
        EXPECT_EQ(show(store_.get("good")), "value: " + std::string("1"));
        ASSERT_TRUE(store_.set("other", "2"));
        ASSERT_TRUE(store_.remove("other"));
        EXPECT_EQ(file_json()["bad"], bad);
    }
    ASSERT_TRUE(store_.remove("bad"));
    EXPECT_FALSE(file_json().contains("bad"));
}

TEST_F(FileBackend, ASecretThatDecryptsToBytesOtherThanUtf8IsDamaged) {
    // Sealed with this machine's real key, so the decryption itself succeeds.
    ASSERT_TRUE(store_.set("good", "1"));
    const zorl::base::crypto::AesGcm cipher = cipher_for(this_machine());
    const std::string not_utf8[] = {
        "\xff",              // never a UTF-8 byte
        "abc\x80",           // a continuation byte with no lead
        "\xe5\x80",          // a three-byte sequence cut short
        "\xc0\xaf",          // an overlong form of '/'
        "\xed\xa0\x80",      // an encoded surrogate
        "\xf4\x90\x80\x80",  // above U+10FFFF
        std::string("值\xfe", 4),
    };
    for (const std::string& bytes : not_utf8) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        const auto sealed = secret_store::seal(cipher, bytes);
        ASSERT_TRUE(sealed.has_value()) << sealed.error();
        EXPECT_EQ(show(secret_store::unseal(cipher, *sealed)), "error: 凭据文件损坏");

        auto j = file_json();
        j["bad"] = *sealed;
        write_text(file_, j.dump());
        EXPECT_EQ(show(store_.get("bad")), "error: 凭据文件损坏");
        EXPECT_EQ(show(store_.get("good")), "value: 1");
    }
}

TEST_F(FileBackend, AFileFromAnotherMachineDoesNotOpenButTakesNewEntries) {
    FileSecretStore other(file_, cipher_for("6b1e0a9e-0000-4000-8000-000000000000"));
    ASSERT_TRUE(other.set("old", "secret"));
    const std::string verify = file_json()["__verify"];
    EXPECT_EQ(show(store_.get("old")),
              "error: "
              "凭据文件损坏");
    ASSERT_TRUE(store_.set("new", "mine"));
    EXPECT_EQ(show(store_.get("new")), "value: " + std::string("mine"));
    EXPECT_EQ(file_json()["__verify"], verify);
    EXPECT_EQ(show(other.get("old")), "value: " + std::string("secret"));
}

TEST_F(FileBackend, ConcurrentChangesLoseNothing) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 5; ++i) {
                const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_TRUE(store_.set(key, key).has_value());
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 5; ++i) {
            const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
            EXPECT_EQ(show(store_.get(key)), "value: " + std::string(key));
        }
}

TEST(SecretKey, DerivationIsPbkdf2OfTheMachineIdentifierWithTheBuildSalt) {
    const std::string machine = "1276c789-cdbf-41f1-9429-9c49a08f0cc5";
    const std::string_view salt = zorl::build::secret_salt;
    auto key =
        zorl::base::crypto::pbkdf2_hmac_sha256(std::vector<std::uint8_t>(machine.begin(), machine.end()),
                                   std::vector<std::uint8_t>(salt.begin(), salt.end()), 100000, 32);
    ASSERT_TRUE(key.has_value());
    auto expected = zorl::base::crypto::AesGcm::create(*key);
    ASSERT_TRUE(expected.has_value());
    const auto sealed = secret_store::seal(cipher_for(machine), "值");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(show(secret_store::unseal(*expected, *sealed)), "value: " + std::string("值"));
    // The identifier is taken exactly: another case is another key.
    EXPECT_FALSE(secret_store::unseal(cipher_for("1276C789-CDBF-41F1-9429-9C49A08F0CC5"), *sealed));
}

TEST(SecretKey, ReadsTheMachineIdentifierAsText) {
    auto id = secret_store::machine_id();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), 36u);

    const std::wstring sub = L"Software\\zorl-secret-test-" + zorl::base::widen(random_hex());
    const auto read = [&] { return secret_store::machine_id(HKEY_CURRENT_USER, sub, L"Id"); };
    const std::string unreadable = "无法获取本机机器标识";
    EXPECT_EQ(show(read()), "error: " + unreadable);  // no key
    auto created = zorl::base::registry::RegKey::create(HKEY_CURRENT_USER, sub, KEY_ALL_ACCESS);
    ASSERT_TRUE(created.has_value());
    zorl::base::registry::RegKey key = std::move(*created);
    EXPECT_EQ(show(read()), "error: " + unreadable);  // no value
    const auto put = [&](DWORD type, std::wstring_view data) {
        ::RegSetValueExW(key.get(), L"Id", 0, type, reinterpret_cast<const BYTE*>(data.data()),
                         static_cast<DWORD>(data.size() * sizeof(wchar_t)));
    };
    const DWORD number = 7;
    ::RegSetValueExW(key.get(), L"Id", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4);
    EXPECT_EQ(show(read()), "error: " + unreadable);
    put(REG_SZ, std::wstring_view(L" Ab-c\0", 6));
    EXPECT_EQ(show(read()), "value: " + std::string(" Ab-c"));  // no trimming, no case change
    put(REG_EXPAND_SZ, std::wstring_view(L"%x%\0", 4));
    EXPECT_EQ(show(read()), "value: " + std::string("%x%"));
    put(REG_MULTI_SZ, std::wstring_view(L"a\0b\0\0", 5));
    EXPECT_EQ(show(read()), "value: " + std::string("a\0b", 3));
    key.reset();
    EXPECT_EQ(::RegDeleteTreeW(HKEY_CURRENT_USER, sub.c_str()), ERROR_SUCCESS);
}

// Sets ZORL_CLI_SECRET_BACKEND for one test and restores the old value.
class BackendVariable {
  public:
    BackendVariable() {
        wchar_t buffer[256];
        const DWORD n = ::GetEnvironmentVariableW(L"ZORL_CLI_SECRET_BACKEND", buffer, 256);
        if (n > 0 && n < 256) old_ = std::wstring(buffer, n);
    }
    ~BackendVariable() {
        ::SetEnvironmentVariableW(L"ZORL_CLI_SECRET_BACKEND", old_ ? old_->c_str() : nullptr);
    }
    void set(const wchar_t* value) { ::SetEnvironmentVariableW(L"ZORL_CLI_SECRET_BACKEND", value); }

  private:
    std::optional<std::wstring> old_;
};

TEST(SecretStoreOpen, TheVariableChoosesTheBackend) {
    TempDir dir;
    BackendVariable variable;
    struct Case {
        const wchar_t* value;
        bool file;
    };
    const Case cases[] = {
        {L" File ", true}, {L"FILE", true},   {L"\u3000file\t", true},
        {L"file", true},   {L"files", false}, {L"0", false},
        {L"", false},      {nullptr, false},  {L"fil\xD800", false},  // not valid Unicode
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? zorl::base::narrow(c.value) : "(unset)");
        variable.set(c.value);
        const auto store = secret_store::open(dir.path(), "com.zorl.cli");
        if (c.file) {
            const auto* f = dynamic_cast<const FileSecretStore*>(store.get());
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->file(), dir.path() / "secrets.enc");
        } else {
            const auto* k = dynamic_cast<const KeyringSecretStore*>(store.get());
            ASSERT_NE(k, nullptr);
            EXPECT_EQ(k->service(), "com.zorl.cli");
        }
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));  // opening touches nothing
}

TEST(SecretStoreOpen, TheFileBackendReadsWhatItWrote) {
    TempDir dir;
    BackendVariable variable;
    variable.set(L"file");
    ASSERT_TRUE(secret_store::open(dir.path(), "svc")->set("p1", "link"));
    EXPECT_EQ(show(secret_store::open(dir.path(), "svc")->get("p1")),
              "value: " + std::string("link"));
    ASSERT_TRUE(secret_store::open(dir.path(), "svc")->remove("p1"));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(FailedSecretStore, FailsEveryCallWithItsText) {
    FailedSecretStore store("无法获取本机机器标识");
    const std::string want = "无法获取本机机器标识";
    EXPECT_EQ(show(store.get("a")), "error: " + want);
    EXPECT_EQ(show(store.set("a", "b")), "error: " + want);
    EXPECT_EQ(show(store.remove("a")), "error: " + want);
}

// The Credential Manager backend under a service name of its own; every entry it made is
// deleted afterwards, and the test checks that none is left.
class Keyring : public ::testing::Test {
  protected:
    Keyring() : service_("zorl-secret-test-" + random_hex()), store_(service_) {}
    ~Keyring() override {
        for (const std::wstring& target : entries())
            ::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0);
        EXPECT_TRUE(entries().empty());
    }

    // Targets of the generic credentials that end in ".<service>". Enumeration can fail
    // while another process changes its own credentials; it is then tried again.
    std::vector<std::wstring> entries() const {
        const std::wstring suffix = L"." + zorl::base::widen(service_);
        for (int attempt = 0; attempt < 50; ++attempt) {
            DWORD count = 0;
            PCREDENTIALW* list = nullptr;
            if (!::CredEnumerateW(nullptr, 0, &count, &list)) {
                const DWORD err = ::GetLastError();
                if (err == ERROR_NOT_FOUND) return {};
                ::Sleep(10);
                continue;
            }
            std::vector<std::wstring> out;
            for (DWORD i = 0; i < count; ++i) {
                const std::wstring_view t = list[i]->TargetName;
                if (t.size() >= suffix.size() && t.substr(t.size() - suffix.size()) == suffix)
                    out.emplace_back(t);
            }
            ::CredFree(list);
            return out;
        }
        ADD_FAILURE() << "CredEnumerateW kept failing: " << ::GetLastError();
        return {};
    }

    std::string service_;
    KeyringSecretStore store_;
};

TEST_F(Keyring, StoresOneGenericCredentialPerKey) {
    EXPECT_EQ(show(store_.get("p1")), "none");
    ASSERT_TRUE(store_.set("p1", " 链接 😀 "));
    EXPECT_EQ(show(store_.get("p1")), "value: " + std::string(" 链接 😀 "));  // as given

    const std::wstring target = L"p1." + zorl::base::widen(service_);
    PCREDENTIALW raw = nullptr;
    ASSERT_TRUE(::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw));
    EXPECT_EQ(std::wstring_view(raw->UserName), L"p1");
    EXPECT_EQ(raw->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
    const std::wstring value = L" 链接 \U0001F600 ";
    ASSERT_EQ(raw->CredentialBlobSize, value.size() * 2);  // UTF-16LE, no NUL
    EXPECT_EQ(std::memcmp(raw->CredentialBlob, value.data(), value.size() * 2), 0);
    ::CredFree(raw);

    ASSERT_TRUE(store_.set("p1", ""));
    EXPECT_EQ(show(store_.get("p1")), "value: " + std::string(""));
    ASSERT_TRUE(store_.remove("p1"));
    EXPECT_EQ(show(store_.get("p1")), "none");
    EXPECT_TRUE(store_.remove("p1").has_value());  // not found counts as success
    EXPECT_TRUE(entries().empty());
}

TEST_F(Keyring, RefusesOversizedValuesAndNamesBeforeWriting) {
    ASSERT_TRUE(store_.set("max", std::string(1280, 'x')));  // 2560 bytes in UTF-16
    EXPECT_EQ(show(store_.get("max")), "value: " + std::string(1280, 'x'));
    const auto too_long = store_.set("big", std::string(1281, 'x'));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_NE(too_long.error().find("2562"), std::string::npos) << too_long.error();
    EXPECT_EQ(show(store_.get("big")), "none");
    EXPECT_FALSE(store_.set(std::string(514, 'u'), "x").has_value());
    EXPECT_FALSE(store_.get(std::string(514, 'u')).has_value());
    EXPECT_EQ(entries().size(), 1u);
}

}  // namespace
}  // namespace zorl_cli
