/*
 * Keeps secrets by name either in the Windows Credential Manager or in a JSON file whose values
 * are sealed with AES-GCM. `open` chooses by an environment variable; for the file it derives the
 * cipher from the machine id, and if that fails it returns a store that answers each call with the
 * error. The file store keeps no entries in memory: under its lock each call loads the whole file,
 * and a change goes back through `save_file`. A sealed value is the base64 of the nonce followed
 * by the cipher's output.
 */
#include "src/profiles/secret_store.hpp"

#include <wincred.h>

#include <limits>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/registry.hpp"
#include "base/win.hpp"
#include "base/base64.hpp"
#include "src/core/store_file.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli {
namespace {

using zorl::base::Win32Error;

// The salt goes into the key derivation, so a different one gives a different key and entries
// sealed before could no longer be opened.
static_assert(zorl::build::secret_salt.size() == 20, "the secret-store salt is 20 characters");
static_assert(zorl::build::secret_verify_tag.size() == 24, "the store tag is 24 characters");

// A view without a copy: it is valid only while the text behind `s` lives.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// std::string is not built implicitly from a view, so the constant error texts are copied into one
// before they go into std::unexpected.
std::string unexpected_text(std::string_view s) { return std::string(s); }

// --- Credential Manager -------------------------------------------------------------------

struct CredentialEntry {
    // "<key>.<service>", so the same key under two services names two separate credentials.
    std::wstring target;
    std::wstring user;
};

std::expected<CredentialEntry, std::string> build_entry(std::string_view service,
                                                        std::string_view key) {
    CredentialEntry e{zorl::base::widen(std::string(key) + "." + std::string(service)),
                      zorl::base::widen(key)};
    // Both limits count UTF-16 units after widening, not the UTF-8 bytes of the key.
    if (e.target.size() > secret_store::max_target_chars)
        return std::unexpected(fmt::format("凭据目标名过长（{} 个字符，上限 {}）", e.target.size(),
                                           secret_store::max_target_chars));
    if (e.user.size() > secret_store::max_user_chars)
        return std::unexpected(fmt::format("凭据用户名过长（{} 个字符，上限 {}）", e.user.size(),
                                           secret_store::max_user_chars));
    return e;
}

std::string credential_failure(const char* call, const Win32Error& err) {
    return fmt::format("凭据管理器 {} 失败：{}", call, err.describe());
}

// CredFree takes an untyped pointer; this gives UniqueHandle a release function of the handle's
// own type.
void free_credential(PCREDENTIALW c) { ::CredFree(c); }
using CredentialPtr = zorl::base::UniqueHandle<PCREDENTIALW, free_credential, nullptr>;

// UTF-16LE bytes to UTF-8; none for an odd length or an unpaired surrogate.
std::optional<std::string> decode_utf16le(const BYTE* data, std::size_t size) {
    if (size % 2 != 0) return std::nullopt;
    std::wstring w(size / 2, L'\0');
    // Joined byte by byte, low byte first, so the data needs no alignment: 2D 4E becomes 0x4E2D.
    for (std::size_t i = 0; i < w.size(); ++i)
        w[i] = static_cast<wchar_t>(data[2 * i] | (data[2 * i + 1] << 8));
    // Checked before narrow(), which would replace an unpaired surrogate and so return a changed
    // secret as if it were the stored one.
    for (std::size_t i = 0; i < w.size(); ++i) {
        const wchar_t c = w[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
                // Together with the loop's own step this passes over both halves of the pair; a
                // low surrogate met at the top of the loop is therefore unpaired.
                ++i;
                continue;
            }
            return std::nullopt;
        }
        if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    }
    return zorl::base::narrow(w);
}

// --- the file backend ---------------------------------------------------------------------

std::expected<void, std::string> refuse_reserved(std::string_view key) {
    // The version number and the verify entry live in the same JSON object as the secrets, so a
    // secret of either name would collide with them.
    if (key == secret_store::version_member || key == secret_store::verify_entry)
        return std::unexpected(fmt::format("凭据名“{}”是凭据文件的保留名，不能使用", key));
    return {};
}

// Environment variable as UTF-8; none when it is unset or not valid UTF-16.
std::optional<std::string> environment_text(std::string_view name) {
    const auto value = zorl::base::environment_variable(zorl::base::widen(name).c_str());
    if (!value) return std::nullopt;
    const std::string utf8 = zorl::base::narrow(*value);
    // narrow() replaces unpaired surrogates; a round trip tells whether it had to.
    if (zorl::base::widen(utf8) != *value) return std::nullopt;
    return utf8;
}

bool selects_file_backend(std::string_view value) {
    // Blanks around the word and ASCII case do not matter: " File " selects the file too.
    return zorl::base::ascii_iequals(zorl::base::trim_unicode(value), "file");
}

}  // namespace

// --- KeyringSecretStore -------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> KeyringSecretStore::get(
    std::string_view key) {
    auto entry = build_entry(service_, key);
    if (!entry) return std::unexpected(std::move(entry.error()));
    CredentialPtr cred;
    if (!::CredReadW(entry->target.c_str(), CRED_TYPE_GENERIC, 0, cred.put())) {
        // Read right after the failed call, before another call can replace the thread's last
        // error.
        const Win32Error err = Win32Error::last();
        // A credential that does not exist is a success without a value, so callers can tell it
        // from a failed read.
        if (err.code == ERROR_NOT_FOUND) return std::optional<std::string>();
        return std::unexpected(credential_failure("CredReadW", err));
    }
    // `set` stores no terminator, so the size alone tells where the text ends. A size of 0 gives
    // an empty string, not an absent one.
    auto text = decode_utf16le(cred.get()->CredentialBlob, cred.get()->CredentialBlobSize);
    if (!text) return std::unexpected(std::string("凭据内容不是有效的 UTF-16 文本"));
    return std::optional<std::string>(std::move(*text));
}

std::expected<void, std::string> KeyringSecretStore::set(std::string_view key,
                                                         std::string_view value) {
    auto entry = build_entry(service_, key);
    if (!entry) return std::unexpected(std::move(entry.error()));
    std::wstring wide = zorl::base::widen(value);
    // The limit applies to the UTF-16 form: 100 ASCII characters take 200 bytes.
    const std::size_t blob_bytes = wide.size() * 2;
    if (blob_bytes > secret_store::max_blob_bytes)
        return std::unexpected(fmt::format("凭据内容过长（{} 字节，上限 {}）", blob_bytes,
                                           secret_store::max_blob_bytes));
    std::vector<BYTE> blob(blob_bytes);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        // Low byte first, the order decode_utf16le reads back.
        blob[2 * i] = static_cast<BYTE>(wide[i] & 0xFF);
        blob[2 * i + 1] = static_cast<BYTE>((wide[i] >> 8) & 0xFF);
    }
    CREDENTIALW cred{};
    cred.Flags = 0;
    cred.Type = CRED_TYPE_GENERIC;
    // The structure only points at its texts and bytes, so `entry` and `blob` must stay alive and
    // unchanged until CredWriteW returns.
    cred.TargetName = entry->target.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = blob.empty() ? nullptr : blob.data();
    cred.Persist = CRED_PERSIST_ENTERPRISE;
    cred.UserName = entry->user.data();
    // With flags 0 an existing credential of the same target and type is replaced, so this call
    // both creates and updates.
    if (!::CredWriteW(&cred, 0))
        return std::unexpected(credential_failure("CredWriteW", Win32Error::last()));
    return {};
}

std::expected<void, std::string> KeyringSecretStore::remove(std::string_view key) {
    auto entry = build_entry(service_, key);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!::CredDeleteW(entry->target.c_str(), CRED_TYPE_GENERIC, 0)) {
        const Win32Error err = Win32Error::last();
        // Nothing to delete counts as done, so removing a key twice succeeds both times.
        if (err.code == ERROR_NOT_FOUND) return {};
        return std::unexpected(credential_failure("CredDeleteW", err));
    }
    return {};
}

// --- FileSecretStore ----------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> FileSecretStore::get(std::string_view key) {
    if (auto ok = refuse_reserved(key); !ok) return std::unexpected(std::move(ok.error()));
    std::lock_guard guard(lock_);
    auto file = secret_store::load_file(file_);
    if (!file) return std::unexpected(std::move(file.error()));
    const auto it = file->entries.find(std::string(key));
    // As in the keyring store, an unknown key is a success without a value; a missing file ends
    // here as well, since it loads as empty.
    if (it == file->entries.end()) return std::optional<std::string>();
    auto text = secret_store::unseal(cipher_, it->second);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

std::expected<void, std::string> FileSecretStore::set(std::string_view key,
                                                      std::string_view value) {
    if (auto ok = refuse_reserved(key); !ok) return ok;
    // The trimmed text is what gets stored: " abc " is read back as "abc", and a value of blanks
    // alone is refused. The keyring store does no such trimming.
    const std::string_view trimmed = zorl::base::trim_unicode(value);
    if (trimmed.empty()) return std::unexpected(unexpected_text(secret_store::err_empty));
    // Held over load, change and save. Otherwise two threads could start from the same content,
    // and the later save would drop the other's entry.
    std::lock_guard guard(lock_);
    auto file = secret_store::load_file(file_);
    if (!file) return std::unexpected(std::move(file.error()));
    // Sealed before the entries are touched, so a failure here leaves the file as it was.
    auto sealed = secret_store::seal(cipher_, trimmed);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    file->entries.insert_or_assign(std::string(key), std::move(*sealed));
    return secret_store::save_file(file_, *file, cipher_);
}

std::expected<void, std::string> FileSecretStore::remove(std::string_view key) {
    if (auto ok = refuse_reserved(key); !ok) return ok;
    std::lock_guard guard(lock_);
    auto file = secret_store::load_file(file_);
    if (!file) return std::unexpected(std::move(file.error()));
    const auto it = file->entries.find(std::string(key));
    // Returns without rewriting the file, as nothing changed.
    if (it == file->entries.end()) return {};
    file->entries.erase(it);
    // When the last secret goes, `save_file` deletes the file instead of writing it.
    return secret_store::save_file(file_, *file, cipher_);
}

// --- FailedSecretStore --------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> FailedSecretStore::get(std::string_view) {
    // The error is copied, not moved out, so later calls can report it again.
    return std::unexpected(error_);
}
std::expected<void, std::string> FailedSecretStore::set(std::string_view, std::string_view) {
    return std::unexpected(error_);
}
std::expected<void, std::string> FailedSecretStore::remove(std::string_view) {
    return std::unexpected(error_);
}

// --- routines -----------------------------------------------------------------------------

namespace secret_store {

std::shared_ptr<SecretStore> open(const std::filesystem::path& data_dir, std::string_view service) {
    const auto choice = environment_text(backend_variable);
    // An unset variable, one that is not valid UTF-16 and any other word all lead to the
    // Credential Manager.
    if (!choice || !selects_file_backend(*choice))
        return std::make_shared<KeyringSecretStore>(std::string(service));
    auto id = machine_id();
    // A failure from here on does not fall back to the Credential Manager; that would put secrets
    // in a place other than the one selected.
    if (!id) return std::make_shared<FailedSecretStore>(std::move(id.error()));
    auto cipher = derive_key(*id);
    if (!cipher) return std::make_shared<FailedSecretStore>(std::move(cipher.error()));
    return std::make_shared<FileSecretStore>(data_dir / std::filesystem::path(file_name),
                                             std::move(*cipher));
}

std::expected<std::string, std::string> machine_id(HKEY root, std::wstring_view subkey,
                                                   std::wstring_view value) {
    // All failures share one text; the caller does not learn which registry step failed.
    const auto fail = [] { return std::unexpected(unexpected_text(err_machine_id)); };
    const auto key = zorl::base::registry::RegKey::open(root, subkey, KEY_READ);
    if (!key) return fail();
    const auto data = zorl::base::registry::query_reg_value(key->get(), std::wstring(value));
    if (!data) return fail();
    // Only text types are accepted, since the result serves as the password for the key and a
    // number or binary value has no text to read.
    if (data->type != REG_SZ && data->type != REG_EXPAND_SZ && data->type != REG_MULTI_SZ)
        return fail();
    return zorl::base::narrow(zorl::base::registry::reg_text(data->data));
}

std::expected<zorl::base::crypto::AesGcm, std::string> derive_key(std::string_view machine_id) {
    // The same id, salt and iteration count give the same key again, so the key itself is never
    // stored. Changing any of them makes existing entries impossible to open.
    auto key = zorl::base::crypto::pbkdf2_hmac_sha256(as_bytes(machine_id), as_bytes(zorl::build::secret_salt),
                                          key_iterations, zorl::base::crypto::AesGcm::key_size);
    if (!key) return std::unexpected(unexpected_text(err_cipher));
    auto cipher = zorl::base::crypto::AesGcm::create(*key);
    if (!cipher) return std::unexpected(unexpected_text(err_cipher));
    // The result is of another type than the local, so without std::move the cipher would be
    // copied instead of moved.
    return std::move(*cipher);
}

std::expected<std::string, std::string> seal(const zorl::base::crypto::AesGcm& cipher, std::string_view text) {
    constexpr std::uint64_t max_text = std::uint64_t{1} << 36;
    if (text.size() > max_text) return std::unexpected(unexpected_text(err_seal));
    std::vector<std::uint8_t> nonce(zorl::base::crypto::AesGcm::nonce_size);
    // A fresh nonce for each call: GCM loses its protection when one repeats under the same key.
    // It also makes two seals of the same text differ.
    zorl::base::fill_random(nonce);
    auto body = cipher.seal(nonce, as_bytes(text));
    if (!body) return std::unexpected(unexpected_text(err_seal));
    // Opening needs the same nonce, which is no secret, so it travels in front of the sealed
    // bytes.
    nonce.insert(nonce.end(), body->begin(), body->end());
    return zorl::base::base64::encode(nonce);
}

std::expected<std::string, std::string> unseal(const zorl::base::crypto::AesGcm& cipher,
                                               std::string_view sealed) {
    const auto damaged = [] { return std::unexpected(unexpected_text(err_damaged)); };
    const auto bytes = zorl::base::base64::decode(sealed);
    // Nonce plus tag is the length of a sealed empty text, the shortest possible; the test also
    // keeps the split below within bounds.
    if (!bytes || bytes->size() < zorl::base::crypto::AesGcm::nonce_size + zorl::base::crypto::AesGcm::tag_size)
        return damaged();
    const std::span<const std::uint8_t> all(*bytes);
    auto plain =
        cipher.open(all.first(zorl::base::crypto::AesGcm::nonce_size), all.subspan(zorl::base::crypto::AesGcm::nonce_size));
    // Opening fails when the bytes were altered or were sealed under another key, as in a file
    // copied from a machine with a different id.
    if (!plain) return damaged();
    std::string text(plain->begin(), plain->end());
    if (!zorl::base::is_valid_utf8(text)) return damaged();
    return text;
}

std::expected<SecretsFile, std::string> load_file(const std::filesystem::path& path) {
    auto bytes = zorl::base::read_file(path);
    if (!bytes) {
        // No file yet means an empty store. Any other read error is reported, which stops `set`
        // from replacing a file it could not read.
        if (zorl::base::is_not_found(bytes.error())) return SecretsFile{};
        return std::unexpected(bytes.error().describe());
    }
    const auto damaged = [] { return std::unexpected(unexpected_text(err_damaged)); };
    // `version` given twice makes the file damaged; a repeated entry keeps its last value.
    int versions = 0;
    const nlohmann::json::parser_callback_t count_versions =
        [&versions](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
            // Depth 1 holds the keys of the outermost object, so a "version" nested deeper is not
            // counted.
            if (depth == 1 && event == nlohmann::json::parse_event_t::key &&
                parsed == version_member)
                ++versions;
            // Keeps every parsed element; the callback is there to count, not to filter.
            return true;
        };
    const nlohmann::json doc = nlohmann::json::parse(*bytes, count_versions, false);
    // The parser was told not to throw, so bad JSON shows up as a discarded value. The count also
    // refuses a file without a version.
    if (doc.is_discarded() || !doc.is_object() || versions != 1) return damaged();
    SecretsFile file;
    for (const auto& [name, value] : doc.items()) {
        if (name == version_member) {
            // Accepts 0 to 4294967295; a larger, negative or fractional version ends as damaged.
            if (value.is_number_unsigned() &&
                value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
                file.version = static_cast<std::uint32_t>(value.get<std::uint64_t>());
            } else if (value.is_number_integer() && !value.is_number_unsigned() &&
                       value.get<std::int64_t>() == 0) {
                file.version = 0;  // "-0"
            } else {
                return damaged();
            }
        } else if (value.is_string()) {
            file.entries.emplace(name, value.get<std::string>());
        } else {
            return damaged();
        }
    }
    return file;
}

std::string to_text(const SecretsFile& file) {
    const auto quoted = [](std::string_view s) {
        // Dumping through the library escapes quotes and control characters, and the replace
        // handler puts U+FFFD for invalid UTF-8 where the default would throw.
        return nlohmann::json(std::string(s))
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string out = "{\n  \"version\": " + std::to_string(file.version);
    // Each entry brings its own leading comma after the version, so no comma is left over at the
    // end, even without entries.
    for (const auto& [name, value] : file.entries) {
        out += ",\n  ";
        out += quoted(name);
        out += ": ";
        out += quoted(value);
    }
    out += "\n}";
    return out;
}

std::expected<void, std::string> save_file(const std::filesystem::path& path, SecretsFile& file,
                                           const zorl::base::crypto::AesGcm& cipher) {
    const bool has_verify = file.entries.contains(std::string(verify_entry));
    // True when no secret is left: one entry if that is the verify entry, none otherwise. The file
    // is then deleted.
    if (file.entries.size() == (has_verify ? 1u : 0u)) {
        if (auto r = store::remove_file_if_exists(path); !r)
            return std::unexpected(r.error().describe());
        return {};
    }
    // Added at the first save and carried along by later load and save rounds. It goes into the
    // caller's `file`, which is why that parameter is not const.
    if (!has_verify) {
        auto tag = seal(cipher, zorl::build::secret_verify_tag);
        if (!tag) return std::unexpected(std::move(tag.error()));
        file.entries.emplace(std::string(verify_entry), std::move(*tag));
    }
    if (auto r = store::write_atomic(path, to_text(file)); !r)
        return std::unexpected(r.error().describe());
    return {};
}

}  // namespace secret_store
}  // namespace zorl_cli
