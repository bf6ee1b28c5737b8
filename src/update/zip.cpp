/*
 * Finds the installer inside a ZIP update package and returns its unpacked bytes.
 * extract_installer locates the end record from the back of the file, walks the central directory
 * to the first .exe or .msi name, then follows that entry to its local header and data. Reader
 * does the little-endian reads and leaves bounds to its callers, who ask has() before following an
 * offset taken from the archive. Sizes and checksum come from the central directory, and a problem
 * with the chosen member ends the search instead of moving on to the next.
 */
#include "src/update/zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <limits>

namespace zorl_cli::update {

namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool has(std::uint64_t offset, std::uint64_t n) const {
        // Written as a subtraction so that a huge offset or length cannot overflow the sum. In a
        // 100-byte file, has(90, 10) holds and has(90, 11) does not.
        return offset <= bytes_.size() && n <= bytes_.size() - offset;
    }
    std::uint16_t u16(std::uint64_t at) const {
        return static_cast<std::uint16_t>(bytes_[at] | (bytes_[at + 1] << 8));
    }
    std::uint32_t u32(std::uint64_t at) const {
        return static_cast<std::uint32_t>(u16(at)) |
               (static_cast<std::uint32_t>(u16(at + 2)) << 16);
    }
    std::span<const std::uint8_t> slice(std::uint64_t at, std::uint64_t n) const {
        return bytes_.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
    }
    std::size_t size() const { return bytes_.size(); }

  private:
    std::span<const std::uint8_t> bytes_;
};

// The bare unexpected converts to whichever expected type the caller returns, so both inflate_raw
// and extract_installer can return it directly.
std::unexpected<std::string> damaged(std::string_view why) {
    return std::unexpected(
        fmt::format("the update package is not a readable ZIP archive: {}", why));
}

bool is_installer_name(std::string_view name) {
    if (name.size() < 4 || name.back() == '/') return false;
    std::string ext(name.substr(name.size() - 4));
    // tolower is undefined for negative values, so the lambda takes each character as unsigned
    // char; names may hold bytes above 127.
    std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".exe" || ext == ".msi";
}

std::expected<std::vector<std::uint8_t>, std::string> inflate_raw(std::span<const std::uint8_t> in,
                                                                  std::uint32_t size) {
    std::vector<std::uint8_t> out(size);
    z_stream z{};
    // The negative window size selects raw deflate data without a zlib header, which is how ZIP
    // stores its members.
    if (::inflateInit2(&z, -MAX_WBITS) != Z_OK) return damaged("zlib cannot start");
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // The whole input and an output buffer of the declared size are at hand, so one call must
    // finish. A member that holds more than declared runs out of room and does not reach
    // Z_STREAM_END; one that holds less fails the count below.
    const int rc = ::inflate(&z, Z_FINISH);
    const auto produced = z.total_out;
    ::inflateEnd(&z);
    if (rc != Z_STREAM_END || produced != size) return damaged("the member does not inflate");
    return out;
}

}  // namespace

std::expected<ZipMember, std::string> extract_installer(std::span<const std::uint8_t> zip,
                                                        std::uint64_t max_size) {
    const Reader r(zip);
    if (zip.size() < 22 || zip.size() > std::numeric_limits<std::uint32_t>::max()) {
        return damaged("wrong size");
    }
    // The end record is in the last 22 + 65535 bytes (its comment is at most 65535 long).
    std::uint64_t end = zip.size() - 22;
    const std::uint64_t lowest = zip.size() > 22 + 65535 ? zip.size() - 22 - 65535 : 0;
    // The signature bytes may also occur inside the comment, so the comment length must lead
    // exactly to the end of the file. With a 5-byte comment in a 100-byte archive, the record is
    // found at 73, since 73 + 22 + 5 = 100.
    while (r.u32(end) != end_signature || end + 22 + r.u16(end + 20) != zip.size()) {
        if (end == lowest) return damaged("no end of central directory");
        --end;
    }
    const std::uint16_t count = r.u16(end + 10);
    const std::uint32_t dir_size = r.u32(end + 12);
    const std::uint32_t dir_offset = r.u32(end + 16);
    if (count == 0xffff || dir_offset == 0xffffffff)
        return damaged("ZIP64 archives are not supported");
    if (!r.has(dir_offset, dir_size) || dir_offset + std::uint64_t{dir_size} > end) {
        return damaged("the central directory is out of bounds");
    }

    std::uint64_t at = dir_offset;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (!r.has(at, 46) || r.u32(at) != central_signature)
            return damaged("bad central directory");
        const std::uint16_t flags = r.u16(at + 8);
        const std::uint16_t method = r.u16(at + 10);
        const std::uint32_t crc = r.u32(at + 16);
        const std::uint32_t packed = r.u32(at + 20);
        const std::uint32_t size = r.u32(at + 24);
        const std::uint16_t name_len = r.u16(at + 28);
        const std::uint64_t entry_len = 46ull + name_len + r.u16(at + 30) + r.u16(at + 32);
        const std::uint32_t local = r.u32(at + 42);
        if (!r.has(at, entry_len)) return damaged("bad central directory");
        const auto name_bytes = r.slice(at + 46, name_len);
        const std::string name(name_bytes.begin(), name_bytes.end());
        // Moved on before the name test, so that the continue below already points at the next
        // entry.
        at += entry_len;
        if (!is_installer_name(name)) continue;

        if (packed == 0xffffffff || size == 0xffffffff || local == 0xffffffff) {
            return damaged("ZIP64 archives are not supported");
        }
        if (flags & 1) return damaged("encrypted members are not supported");
        // Checked before inflate_raw allocates its output, so the declared size cannot claim more
        // memory than the caller allows.
        if (size > max_size) {
            return std::unexpected(fmt::format(
                "the installer in the update package is larger than {} bytes", max_size));
        }
        if (!r.has(local, 30) || r.u32(local) != local_signature)
            return damaged("bad local header");
        // The name and extra lengths are read again from the local header because its extra field
        // may differ from the central one. A header at 0 with a 9-byte name and no extra field
        // puts the data at 39.
        const std::uint64_t data = local + 30ull + r.u16(local + 26) + r.u16(local + 28);
        if (!r.has(data, packed)) return damaged("the member is out of bounds");
        const auto stored = r.slice(data, packed);

        std::vector<std::uint8_t> bytes;
        if (method == 0) {
            if (packed != size) return damaged("a stored member's sizes differ");
            bytes.assign(stored.begin(), stored.end());
        } else if (method == 8) {
            auto inflated = inflate_raw(stored, size);
            if (!inflated) return std::unexpected(inflated.error());
            bytes = std::move(*inflated);
        } else {
            return damaged(fmt::format("compression method {} is not supported", method));
        }
        const uLong actual =
            ::crc32(::crc32(0, nullptr, 0), bytes.data(), static_cast<uInt>(bytes.size()));
        if (actual != crc) return damaged("the member's checksum does not match");
        return ZipMember{name, std::move(bytes)};
    }
    return std::unexpected("the update package holds no .exe or .msi installer");
}

}  // namespace zorl_cli::update
