// Minisign signatures of update packages.
//
// A public key is the base64 text of a two-line minisign public-key file (an untrusted
// comment, then the key line); a signature is the base64 text of a four-line minisign
// signature file (untrusted comment, signature line, trusted comment, global signature).
// Both algorithms are accepted: "ED" signs the BLAKE2b-512 hash of the file, "Ed" the file
// itself. The key ids must match, and the global signature over the signature and the
// trusted comment must verify too. Ed25519 and BLAKE2b come from libgcrypt.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace zorl_cli::update {

// Verifies `data` against `signature_b64` with `public_key_b64`; a failure text when the
// key or the signature cannot be read or the signature does not match.
std::expected<void, std::string> verify_signature(std::span<const std::uint8_t> data,
                                                  std::string_view signature_b64,
                                                  std::string_view public_key_b64);

}  // namespace zorl_cli::update
