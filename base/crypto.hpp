// Cryptographic primitives on the Windows CNG (BCrypt): SHA-256, PBKDF2-HMAC-SHA256 and
// AES-256-GCM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zorl::base::crypto {

using Bytes = std::vector<std::uint8_t>;

// An incremental SHA-256: feed it pieces with update, take the digest with finish.
class Sha256 {
  public:
    // Fails only when the system's SHA-256 cannot be opened.
    static std::expected<Sha256, std::string> create();

    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    // Adds `data` (of any size) to what is hashed.
    std::expected<void, std::string> update(std::span<const std::uint8_t> data);
    // The digest (32 bytes) of everything given so far; the object is spent afterwards.
    std::expected<Bytes, std::string> finish();

  private:
    struct Impl;
    explicit Sha256(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The SHA-256 digest (32 bytes) of `data`, of any size.
std::expected<Bytes, std::string> sha256(std::span<const std::uint8_t> data);

// PBKDF2 with HMAC-SHA256 as the pseudo-random function (RFC 8018), `length` bytes out.
std::expected<Bytes, std::string> pbkdf2_hmac_sha256(std::span<const std::uint8_t> password,
                                                     std::span<const std::uint8_t> salt,
                                                     std::uint64_t iterations, std::size_t length);

// An AES-256-GCM cipher keyed once; 12-byte nonces and 16-byte tags.
// One object may be used from several threads.
class AesGcm {
  public:
    static constexpr std::size_t key_size = 32;
    static constexpr std::size_t nonce_size = 12;
    static constexpr std::size_t tag_size = 16;

    // Fails when the key is not 32 bytes or the system refuses it.
    static std::expected<AesGcm, std::string> create(std::span<const std::uint8_t> key);

    AesGcm(AesGcm&&) noexcept;
    AesGcm& operator=(AesGcm&&) noexcept;
    ~AesGcm();

    // Ciphertext followed by the tag.
    std::expected<Bytes, std::string> seal(std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> plaintext,
                                           std::span<const std::uint8_t> aad = {}) const;
    // Takes ciphertext followed by the tag; fails when the tag does not match.
    std::expected<Bytes, std::string> open(std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> sealed,
                                           std::span<const std::uint8_t> aad = {}) const;

  private:
    struct Impl;
    explicit AesGcm(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorl::base::crypto
