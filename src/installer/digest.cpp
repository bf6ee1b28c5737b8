#include "src/installer/digest.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/hex.hpp"

namespace zorl_cli::install {

struct Sha256::Impl {
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~Impl() {
        if (hash) ::BCryptDestroyHash(hash);
        if (alg) ::BCryptCloseAlgorithmProvider(alg, 0);
    }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    // Failing to open the system's SHA-256 leaves nothing sensible to return: every digest
    // would be wrong, so the program stops instead.
    if (::BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
        ::BCryptCreateHash(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0) != 0)
        std::abort();
}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    while (!bytes.empty()) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size(), 1u << 30));
        ::BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), n,
                         0);
        bytes.remove_prefix(n);
    }
}

std::string Sha256::hex() {
    std::uint8_t digest[32];
    ::BCryptFinishHash(impl_->hash, digest, sizeof digest, 0);
    return zorl::base::hex::encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hex();
}

std::expected<std::string, FileDigestError> sha256_file(const std::filesystem::path& path,
                                                        std::size_t chunk) {
    zorl::base::FileHandle file(::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::unexpected(FileDigestError{true, zorl::base::Win32Error::last()});
    Sha256 h;
    std::vector<char> buffer(chunk);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                        nullptr))
            return std::unexpected(FileDigestError{false, zorl::base::Win32Error::last()});
        if (got == 0) break;
        h.update(std::string_view(buffer.data(), got));
    }
    return h.hex();
}

}  // namespace zorl_cli::install
