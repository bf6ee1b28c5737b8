// The secret store: one text per profile id (the subscription link with its token), kept
// out of the profile files. Three implementors of one table of operations: the Windows
// Credential Manager (the default), the encrypted file `secrets.enc` (chosen with
// ZORL_CLI_SECRET_BACKEND=file), and a stand-in that fails every call when the file backend
// cannot start.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.hpp"

namespace zorl_cli {

// Failures are plain texts; the command layer wraps them into its own error records.
class SecretStore {
  public:
    virtual ~SecretStore() = default;
    // None when the key has no value.
    virtual std::expected<std::optional<std::string>, std::string> get(std::string_view key) = 0;
    virtual std::expected<void, std::string> set(std::string_view key, std::string_view value) = 0;
    // The delete operation: a key without a value is success.
    virtual std::expected<void, std::string> remove(std::string_view key) = 0;
};

// One generic credential per key, target "<key>.<service>", user name the key, the value as
// UTF-16LE without a terminating NUL, enterprise persistence.
class KeyringSecretStore final : public SecretStore {
  public:
    explicit KeyringSecretStore(std::string service) : service_(std::move(service)) {}
    const std::string& service() const { return service_; }

    std::expected<std::optional<std::string>, std::string> get(std::string_view key) override;
    // Stores the value exactly as given, the empty text included.
    std::expected<void, std::string> set(std::string_view key, std::string_view value) override;
    std::expected<void, std::string> remove(std::string_view key) override;

  private:
    std::string service_;
};

// `secrets.enc`: each value sealed with AES-256-GCM. Every call reads the file afresh under
// the store's lock, and every change rewrites it atomically.
class FileSecretStore final : public SecretStore {
  public:
    FileSecretStore(std::filesystem::path file, zorl::base::crypto::AesGcm cipher)
        : file_(std::move(file)), cipher_(std::move(cipher)) {}
    const std::filesystem::path& file() const { return file_; }

    // The names `version` and `__verify` are members of the file itself and are refused as
    // keys by all three operations.
    std::expected<std::optional<std::string>, std::string> get(std::string_view key) override;
    // Stores the value without white space around it; an empty value is refused.
    std::expected<void, std::string> set(std::string_view key, std::string_view value) override;
    std::expected<void, std::string> remove(std::string_view key) override;

  private:
    std::filesystem::path file_;
    zorl::base::crypto::AesGcm cipher_;
    std::mutex lock_;
};

// Fails every call with the text it holds.
class FailedSecretStore final : public SecretStore {
  public:
    explicit FailedSecretStore(std::string error) : error_(std::move(error)) {}
    const std::string& error() const { return error_; }

    std::expected<std::optional<std::string>, std::string> get(std::string_view key) override;
    std::expected<void, std::string> set(std::string_view key, std::string_view value) override;
    std::expected<void, std::string> remove(std::string_view key) override;

  private:
    std::string error_;
};

namespace secret_store {

inline constexpr std::string_view backend_variable = "ZORL_CLI_SECRET_BACKEND";
inline constexpr std::string_view file_name = "secrets.enc";
inline constexpr std::string_view version_member = "version";
inline constexpr std::string_view verify_entry = "__verify";
inline constexpr std::uint64_t key_iterations = 100000;
// Credential Manager limits (wincred.h), in UTF-16 units and bytes.
inline constexpr std::size_t max_target_chars = 32767;
inline constexpr std::size_t max_user_chars = 513;
inline constexpr std::size_t max_blob_bytes = 2560;

inline constexpr std::string_view err_machine_id = "无法获取本机机器标识";
inline constexpr std::string_view err_cipher = "初始化加密器失败";
inline constexpr std::string_view err_damaged = "凭据文件损坏";
inline constexpr std::string_view err_empty = "凭据内容为空";
inline constexpr std::string_view err_seal = "加密失败";

// Content of `secrets.enc`: the format number, written back unchanged, and the sealed
// entries by name (`__verify` among them).
struct SecretsFile {
    std::uint32_t version = 0;
    std::map<std::string, std::string> entries;
    bool operator==(const SecretsFile&) const = default;
};

// Chooses the backend from ZORL_CLI_SECRET_BACKEND ("file", after trimming white space and
// folding case, selects the file backend) and never fails: a file backend that cannot start
// becomes a FailedSecretStore. Touches neither the file nor the Credential Manager.
std::shared_ptr<SecretStore> open(const std::filesystem::path& data_dir, std::string_view service);

// The machine identifier: the text value "MachineGuid" of HKLM\SOFTWARE\Microsoft\Cryptography
// (the location can be changed for tests). Fails with "无法获取本机机器标识".
std::expected<std::string, std::string> machine_id(
    HKEY root = HKEY_LOCAL_MACHINE, std::wstring_view subkey = L"SOFTWARE\\Microsoft\\Cryptography",
    std::wstring_view value = L"MachineGuid");

// PBKDF2-HMAC-SHA256 of the machine identifier with the build's salt, 100000 rounds, keying
// an AES-256-GCM cipher. Fails with "初始化加密器失败".
std::expected<zorl::base::crypto::AesGcm, std::string> derive_key(std::string_view machine_id);

// base64(nonce ‖ ciphertext ‖ tag) with a fresh 12-byte nonce. Fails with "加密失败".
std::expected<std::string, std::string> seal(const zorl::base::crypto::AesGcm& cipher, std::string_view text);
// The text of a sealed value; any failure is "凭据文件损坏".
std::expected<std::string, std::string> unseal(const zorl::base::crypto::AesGcm& cipher,
                                               std::string_view sealed);

// A missing file is an empty SecretsFile with version 0; a file that does not parse is
// "凭据文件损坏"; other read failures give the system's text.
std::expected<SecretsFile, std::string> load_file(const std::filesystem::path& path);
// Deletes the file when no entry but `__verify` remains; otherwise adds `__verify` when it
// is missing and writes the file atomically.
std::expected<void, std::string> save_file(const std::filesystem::path& path, SecretsFile& file,
                                           const zorl::base::crypto::AesGcm& cipher);
// The file's text: `version` first, then the entries in ascending byte order of name,
// indented by two blanks, no line break at the end.
std::string to_text(const SecretsFile& file);

}  // namespace secret_store
}  // namespace zorl_cli
