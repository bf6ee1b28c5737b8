/*
 * Checks that an update package was signed by the holder of the updater key. Key and signature
 * texts are decoded from base64 twice: once for the whole file, then again for the lines inside it
 * that hold binary data. verify_signature compares the key ids, checks the package or its hash,
 * and last checks the global signature that binds the trusted comment. The first failing step ends
 * the work with its own text, and success needs both signatures to match.
 */
#include "src/update/verify.hpp"

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/base64.hpp"

namespace zorl_cli::update {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// libgcrypt wants its version check and set-up before other use, and just once per process, hence
// the once_flag. Secure memory is turned off because this code handles public keys and signatures,
// no secrets.
void init_gcrypt() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::gcry_check_version(nullptr);
        ::gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        ::gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

// The lines of a text file: "\n" or "\r\n" line ends, a final line end optional.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The returned views point into the caller's text, so the decoded file must outlive them. The
    // text "a\r\nb\n" gives "a" and "b"; an empty line in the middle is kept as an empty view.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // Needed for a last line without a line end: npos + 1 wraps to 0, so remove_prefix would
        // remove nothing and the loop would never finish.
        if (eol == std::string_view::npos) break;
        text.remove_prefix(eol + 1);
    }
    return out;
}

std::optional<Bytes> decode(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return zorl::base::base64::decode(text);
}

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view b64) {
    const auto file = decode(b64);
    if (!file) return std::unexpected("the updater public key is not valid base64");
    const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    const auto lines = lines_of(text);
    if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix)) {
        return std::unexpected("the updater public key is not a minisign public key");
    }
    const auto raw = decode(lines[1]);
    // The key line holds 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key, which
    // is why the copies below start at offsets 2 and 10.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
        return std::unexpected("the updater public key is not a minisign Ed25519 key");
    }
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view b64) {
    const auto file = decode(b64);
    if (!file) return std::unexpected("the signature is not valid base64");
    const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    const auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix)) {
        return std::unexpected("the signature is not a minisign signature");
    }
    const auto raw = decode(lines[1]);
    // The signature line holds 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the
    // signature. The second letter decides whether the package itself or its hash was signed.
    if (!raw || raw->size() != 74 || (*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D')) {
        return std::unexpected("the signature line of the minisign signature is invalid");
    }
    const auto global = decode(lines[3]);
    if (!global || global->size() != 64) {
        return std::unexpected("the global signature of the minisign signature is invalid");
    }
    Signature sig;
    sig.prehashed = (*raw)[1] == 'D';
    std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
    // Copied into a string because the line is a view into the decoded file, which is gone once
    // this function returns. The prefix is cut off since the global signature does not cover it.
    sig.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    std::copy_n(global->begin(), 64, sig.global_signature.begin());
    return sig;
}

struct Sexp {
    gcry_sexp_t s = nullptr;
    // Frees whichever expressions were built: when an early gcry_sexp_build fails, the later ones
    // are not tried and stay null.
    ~Sexp() {
        if (s != nullptr) ::gcry_sexp_release(s);
    }
};

// Ed25519 verification of `message` (not hashed first) by libgcrypt.
bool ed25519_verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t, 64> sig,
                    std::span<const std::uint8_t, 32> key) {
    init_gcrypt();
    Sexp pub, signature, data;
    // The 64 signature bytes are split into their halves, r from byte 0 and s from byte 32, as the
    // eddsa expression takes them.
    if (::gcry_sexp_build(&pub.s, nullptr,
                          "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                          key.data()) != 0 ||
        ::gcry_sexp_build(&signature.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(),
                          32, sig.data() + 32) != 0 ||
        ::gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                          static_cast<int>(message.size()), message.data()) != 0) {
        return false;
    }
    return ::gcry_pk_verify(signature.s, data.s, pub.s) == 0;
}

}  // namespace

std::expected<void, std::string> verify_signature(std::span<const std::uint8_t> data,
                                                  std::string_view signature_b64,
                                                  std::string_view public_key_b64) {
    if (public_key_b64.empty()) return std::unexpected("the updater has no public key");
    const auto key = parse_public_key(public_key_b64);
    if (!key) return std::unexpected(key.error());
    const auto sig = parse_signature(signature_b64);
    if (!sig) return std::unexpected(sig.error());
    if (sig->key_id != key->key_id) {
        return std::unexpected(
            "the package was signed with another key than the updater public key");
    }
    // ed25519_verify passes the length to libgcrypt as an int, so a longer package would turn into
    // a wrong length there. The limit holds for hashed packages too.
    if (data.size() > 0x7fffffff) return std::unexpected("the package is too large to verify");

    bool ok;
    if (sig->prehashed) {
        // The hash is taken before ed25519_verify gets to run its own set-up call, so the library
        // must be initialised here first.
        init_gcrypt();
        std::array<std::uint8_t, 64> digest{};
        ::gcry_md_hash_buffer(GCRY_MD_BLAKE2B_512, digest.data(), data.data(), data.size());
        ok = ed25519_verify(digest, sig->signature, key->key);
    } else {
        ok = ed25519_verify(data, sig->signature, key->key);
    }
    if (!ok) return std::unexpected("the signature of the package does not match");

    // The global signature covers the 64 signature bytes followed by the comment text, so a
    // 10-character comment gives a 74-byte message. It is verified without hashing first,
    // whichever algorithm signed the package.
    Bytes global(sig->signature.begin(), sig->signature.end());
    global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (!ed25519_verify(global, sig->global_signature, key->key)) {
        return std::unexpected("the trusted comment of the signature does not match");
    }
    return {};
}

}  // namespace zorl_cli::update
