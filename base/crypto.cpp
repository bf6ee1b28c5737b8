/*
 * Runs SHA-256, PBKDF2 and AES-GCM on Windows CNG, reached through the wrappers in sys. Each
 * operation opens an algorithm provider, checks the status of every step and hands failures back
 * as text in std::expected. The hash and cipher objects own their handles through a private Impl,
 * so an early return releases whatever was already opened. A hash runs create, update, finish;
 * sealing and opening share one parameter builder and take the key's lock around the provider
 * call.
 */
#include "base/crypto.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/system_api.hpp"
#include "base/win.hpp"
#include "base/win_error.hpp"

namespace zorl::base::crypto {
namespace {

void close_algorithm(BCRYPT_ALG_HANDLE h) { sys::BCryptCloseAlgorithmProvider(h, 0); }
void destroy_key(BCRYPT_KEY_HANDLE h) { sys::BCryptDestroyKey(h); }
void destroy_hash(BCRYPT_HASH_HANDLE h) { sys::BCryptDestroyHash(h); }

using AlgorithmHandle = zorl::base::UniqueHandle<BCRYPT_ALG_HANDLE, close_algorithm, nullptr>;
using KeyHandle = zorl::base::UniqueHandle<BCRYPT_KEY_HANDLE, destroy_key, nullptr>;
using HashHandle = zorl::base::UniqueHandle<BCRYPT_HASH_HANDLE, destroy_hash, nullptr>;

// A failure to load the DLL takes precedence over the status, since it is the cause behind
// whatever the call returned. The cast to unsigned matters because failing NTSTATUS values are
// negative: 0xc000000d would otherwise print with a minus sign.
std::string status_text(const char* call, NTSTATUS status) {
    if (const auto missing = sys::bcrypt_failure())
        return fmt::format("无法从系统目录加载 bcrypt.dll：{}", missing->describe());
    return fmt::format("{} 失败（0x{:08x}）", call, static_cast<std::uint32_t>(status));
}

// CNG lengths are ULONG, narrower than a 64-bit size_t, so sizes are compared with this before a
// cast could cut them short.
constexpr auto ulong_max = std::numeric_limits<ULONG>::max();

// BCrypt takes non-const buffers even for input.
PUCHAR in_ptr(std::span<const std::uint8_t> s) { return const_cast<PUCHAR>(s.data()); }

// The GCM parameters of one seal or open; the tag is written to or read from `tag`.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcm_info(std::span<const std::uint8_t> nonce,
                                               std::span<const std::uint8_t> aad, std::uint8_t* tag,
                                               std::size_t tag_size) {
    // The macro clears the structure and sets its size and version, so it must run before the
    // fields are filled. The result only borrows the nonce, associated data and tag buffers, which
    // must outlive the provider call.
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = in_ptr(nonce);
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbAuthData = aad.empty() ? nullptr : in_ptr(aad);
    info.cbAuthData = static_cast<ULONG>(aad.size());
    info.pbTag = tag;
    info.cbTag = static_cast<ULONG>(tag_size);
    return info;
}

}  // namespace

// Members are destroyed in reverse order, so the hash goes before the provider it was created
// from; keep this order.
struct Sha256::Impl {
    AlgorithmHandle alg;
    HashHandle hash;
};

Sha256::Sha256(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
// The destructor and moves are defined here because unique_ptr needs the complete Impl. A
// moved-from object holds a null impl_, so it may only be assigned to or destroyed.
Sha256::~Sha256() = default;

std::expected<Sha256, std::string> Sha256::create() {
    auto impl = std::make_unique<Impl>();
    NTSTATUS st =
        sys::BCryptOpenAlgorithmProvider(impl->alg.put(), BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(st)) return std::unexpected(status_text("BCryptOpenAlgorithmProvider", st));
    // The null object buffer with length zero lets CNG allocate the hash state itself, and the
    // null secret makes this a plain hash. Without the reusable flag the handle serves for one
    // digest only.
    st = sys::BCryptCreateHash(impl->alg.get(), impl->hash.put(), nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(st)) return std::unexpected(status_text("BCryptCreateHash", st));
    return Sha256(std::move(impl));
}

std::expected<void, std::string> Sha256::update(std::span<const std::uint8_t> data) {
    // One BCryptHashData call takes at most a ULONG of bytes: larger input goes in pieces.
    for (std::size_t at = 0; at < data.size();) {
        // Pieces are at most 1 GiB: 2.5 GiB goes in as 1, 1 and 0.5. Empty data makes no call at
        // all. After a failure the earlier pieces are already in the hash, so the same data must
        // not be fed again to this object.
        const auto n = static_cast<ULONG>(std::min<std::size_t>(data.size() - at, 1u << 30));
        const NTSTATUS st =
            sys::BCryptHashData(impl_->hash.get(), in_ptr(data.subspan(at, n)), n, 0);
        if (!BCRYPT_SUCCESS(st)) return std::unexpected(status_text("BCryptHashData", st));
        at += n;
    }
    return {};
}

std::expected<Bytes, std::string> Sha256::finish() {
    // BCryptFinishHash wants a buffer of exactly the digest's length, 32 bytes for SHA-256.
    Bytes digest(32);
    const NTSTATUS st = sys::BCryptFinishHash(impl_->hash.get(), digest.data(),
                                              static_cast<ULONG>(digest.size()), 0);
    if (!BCRYPT_SUCCESS(st)) return std::unexpected(status_text("BCryptFinishHash", st));
    return digest;
}

std::expected<Bytes, std::string> sha256(std::span<const std::uint8_t> data) {
    auto hash = Sha256::create();
    if (!hash) return std::unexpected(std::move(hash.error()));
    if (auto fed = hash->update(data); !fed) return std::unexpected(std::move(fed.error()));
    return hash->finish();
}

std::expected<Bytes, std::string> pbkdf2_hmac_sha256(std::span<const std::uint8_t> password,
                                                     std::span<const std::uint8_t> salt,
                                                     std::uint64_t iterations, std::size_t length) {
    // These checks guard the ULONG casts below; the iteration count needs none, as it is passed on
    // as 64 bits.
    if (password.size() > ulong_max || salt.size() > ulong_max || length > ulong_max)
        return std::unexpected(std::string("PBKDF2 参数过大"));
    AlgorithmHandle alg;
    // The flag turns the SHA-256 provider into an HMAC one, which the derivation then uses as its
    // pseudo-random function.
    NTSTATUS st = sys::BCryptOpenAlgorithmProvider(alg.put(), BCRYPT_SHA256_ALGORITHM, nullptr,
                                                   BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (!BCRYPT_SUCCESS(st)) return std::unexpected(status_text("BCryptOpenAlgorithmProvider", st));
    Bytes out(length);
    st = sys::BCryptDeriveKeyPBKDF2(
        alg.get(), in_ptr(password), static_cast<ULONG>(password.size()), in_ptr(salt),
        static_cast<ULONG>(salt.size()), iterations, out.data(), static_cast<ULONG>(out.size()), 0);
    if (!BCRYPT_SUCCESS(st)) return std::unexpected(status_text("BCryptDeriveKeyPBKDF2", st));
    return out;
}

// The key is declared after its provider so that it is destroyed first. A mutex cannot move, so
// AesGcm moves only the pointer to this structure; the lock does not guard such a move against
// calls running in other threads.
struct AesGcm::Impl {
    AlgorithmHandle alg;
    KeyHandle key;
    // The key object carries per-call state inside the provider; one call at a time.
    mutable std::mutex lock;
};

AesGcm::AesGcm(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

std::expected<AesGcm, std::string> AesGcm::create(std::span<const std::uint8_t> key) {
    if (key.size() != key_size) return std::unexpected(std::string("AES-256 密钥须为 32 字节"));
    auto impl = std::make_unique<Impl>();
    NTSTATUS st =
        sys::BCryptOpenAlgorithmProvider(impl->alg.put(), BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(st)) return std::unexpected(status_text("BCryptOpenAlgorithmProvider", st));
    // The mode must be set before the key is generated, because the key takes its chaining mode
    // from the provider at that moment. The size is that of the wide string literal in bytes, with
    // its terminating NUL.
    st = sys::BCryptSetProperty(
        impl->alg.get(), BCRYPT_CHAINING_MODE,
        reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
        sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
    if (!BCRYPT_SUCCESS(st)) return std::unexpected(status_text("BCryptSetProperty", st));
    st = sys::BCryptGenerateSymmetricKey(impl->alg.get(), impl->key.put(), nullptr, 0, in_ptr(key),
                                         static_cast<ULONG>(key.size()), 0);
    if (!BCRYPT_SUCCESS(st)) return std::unexpected(status_text("BCryptGenerateSymmetricKey", st));
    return AesGcm(std::move(impl));
}

// The caller must bring a fresh nonce for every seal under the same key: GCM loses its secrecy and
// integrity when one repeats, and only the nonce's length is checked here.
std::expected<Bytes, std::string> AesGcm::seal(std::span<const std::uint8_t> nonce,
                                               std::span<const std::uint8_t> plaintext,
                                               std::span<const std::uint8_t> aad) const {
    if (nonce.size() != nonce_size) return std::unexpected(std::string("GCM 随机数须为 12 字节"));
    // Subtracting on the constant side avoids overflow in the sum. It also keeps the ciphertext
    // plus tag within a ULONG, so open accepts the size of whatever seal produces.
    if (plaintext.size() > ulong_max - tag_size || aad.size() > ulong_max)
        return std::unexpected(std::string("待加密内容过大"));
    Bytes out(plaintext.size() + tag_size);
    // The provider writes the tag straight behind the ciphertext: for 5 bytes of text, out has 21,
    // with ciphertext at 0 to 4 and the tag at 5 to 20.
    auto info = gcm_info(nonce, aad, out.data() + plaintext.size(), tag_size);
    ULONG written = 0;
    std::lock_guard guard(impl_->lock);
    // Output is never a null pointer, even for an empty text: a null output buffer asks the
    // provider for the size only, and then it neither encrypts nor computes the tag.
    std::uint8_t none = 0;
    // The IV arguments stay empty because the nonce travels in info. The output length given
    // leaves out the tag, which has its own pointer there.
    const NTSTATUS st =
        sys::BCryptEncrypt(impl_->key.get(), plaintext.empty() ? &none : in_ptr(plaintext),
                           static_cast<ULONG>(plaintext.size()), &info, nullptr, 0, out.data(),
                           static_cast<ULONG>(plaintext.size()), &written, 0);
    if (!BCRYPT_SUCCESS(st)) return std::unexpected(status_text("BCryptEncrypt", st));
    if (written != plaintext.size())
        return std::unexpected(std::string("BCryptEncrypt 输出长度不符"));
    return out;
}

std::expected<Bytes, std::string> AesGcm::open(std::span<const std::uint8_t> nonce,
                                               std::span<const std::uint8_t> sealed,
                                               std::span<const std::uint8_t> aad) const {
    if (nonce.size() != nonce_size) return std::unexpected(std::string("GCM 随机数须为 12 字节"));
    // Without this check the subtraction below would wrap around. Exactly 16 bytes is valid: the
    // sealed form of an empty text.
    if (sealed.size() < tag_size) return std::unexpected(std::string("密文短于认证标签"));
    if (sealed.size() > ulong_max || aad.size() > ulong_max)
        return std::unexpected(std::string("密文过大"));
    const std::size_t n = sealed.size() - tag_size;
    // The tag is copied out because info needs a writable pointer and the sealed input is const.
    Bytes tag(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end());
    // Never a null output pointer, even for an empty text: a null output buffer asks the
    // provider for the size only, and then it does not check the tag.
    Bytes out(n == 0 ? 1 : n);
    std::uint8_t none = 0;
    auto info = gcm_info(nonce, aad, tag.data(), tag.size());
    ULONG written = 0;
    std::lock_guard guard(impl_->lock);
    // The provider compares the tag itself, in constant time.
    const NTSTATUS st =
        sys::BCryptDecrypt(impl_->key.get(), n == 0 ? &none : in_ptr(sealed), static_cast<ULONG>(n),
                           &info, nullptr, 0, out.data(), static_cast<ULONG>(n), &written, 0);
    // A tag mismatch arrives here as a failed status, so out is dropped and the caller never sees
    // text that was not authenticated.
    if (!BCRYPT_SUCCESS(st)) return std::unexpected(status_text("BCryptDecrypt", st));
    if (written != n) return std::unexpected(std::string("BCryptDecrypt 输出长度不符"));
    // Takes away the placeholder byte that an empty text was given; otherwise the size is already
    // n.
    out.resize(n);
    return out;
}

}  // namespace zorl::base::crypto
