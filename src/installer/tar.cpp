/*
 * Walks a tar stream forward in 512-byte records, pulling bytes from the caller's source. next()
 * discards what the previous entry left, then reads headers, keeping long names and pax values
 * until a header that stands for an entry; read_data() hands out that entry's bytes. Both share
 * remaining_ and padding_, which measure the distance to the next header, so data must be read
 * before next() is called again. Once the end is seen, ended_ keeps later calls away from the
 * source.
 */
#include "src/installer/tar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

namespace zorl_cli::install::tar {
namespace {

constexpr std::size_t block = 512;
// Long names and pax headers are read whole; anything larger is not a header we accept.
constexpr std::uint64_t max_header_data = 1 << 20;
// The greatest entry size whose data, padded to whole records, still has a length.
constexpr std::uint64_t max_entry_size = UINT64_MAX - (block - 1);

// A name that fills its field has no NUL; find() then gives npos and substr() keeps the full
// length.
std::string_view field(const char* b, std::size_t offset, std::size_t length) {
    std::string_view f(b + offset, length);
    return f.substr(0, f.find('\0'));
}

// Accepts base-256 or octal text. None means malformed or too large for 64 bits, while a blank
// field reads as 0.
std::optional<std::uint64_t> number(const char* b, std::size_t offset, std::size_t length) {
    const auto* u = reinterpret_cast<const unsigned char*>(b + offset);
    if (u[0] & 0x80) {
        // Base-256: a big-endian value after the marker bit; negative values are refused.
        if (u[0] & 0x40) return std::nullopt;
        std::uint64_t v = u[0] & 0x3f;
        for (std::size_t i = 1; i < length; ++i) {
            // The next shift would push out the top byte, so it must still be clear.
            if (v >> 56) return std::nullopt;
            v = (v << 8) | u[i];
        }
        return v;
    }
    std::uint64_t v = 0;
    // Octal text, with leading spaces allowed: "00000001750" gives 1000.
    std::size_t i = 0;
    while (i < length && b[offset + i] == ' ') ++i;
    bool any = false;
    for (; i < length; ++i) {
        const char c = b[offset + i];
        if (c == '\0' || c == ' ') break;
        // Multiplying by 8 moves three bits out at the top, so a value with one of them set is
        // refused.
        if (c < '0' || c > '7' || (v >> 61)) return std::nullopt;
        v = v * 8 + static_cast<std::uint64_t>(c - '0');
        any = true;
    }
    // After the terminator only NULs and spaces may follow; "12 7" is refused rather than read as
    // 10.
    for (; i < length; ++i)
        if (b[offset + i] != '\0' && b[offset + i] != ' ') return std::nullopt;
    return any ? std::optional(v) : std::optional<std::uint64_t>(0);
}

// Sums the record as unsigned bytes, with the eight bytes of the checksum field counted as spaces.
// A zero block fails here (the sum is 256, the stored value 0), which is why next() looks for the
// end of the archive first.
bool checksum_ok(const char* b) {
    const auto stored = number(b, 148, 8);
    if (!stored) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < block; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(b[i]);
    return sum == *stored;
}

// The records of a pax extended header: "LEN key=value\n" each.
std::expected<void, std::string> parse_pax(std::string_view data, std::optional<std::string>& path,
                                           std::optional<std::uint64_t>& size) {
    // LEN counts the whole record, its own digits and the newline included. For "12 path=a/b\n"
    // the blank is at 2 and the length is 12, so the record is the 8 characters "path=a/b".
    while (!data.empty()) {
        const auto blank = data.find(' ');
        if (blank == std::string_view::npos || blank == 0)
            return std::unexpected("pax 扩展头格式错误");
        std::size_t length = 0;
        for (char c : data.substr(0, blank)) {
            // Testing the length before it is multiplied keeps it from overflowing, since the data
            // is at most max_header_data long.
            if (c < '0' || c > '9' || length > data.size())
                return std::unexpected("pax 扩展头格式错误");
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        // At least a blank and a newline must follow the digits, or the subtraction below would
        // wrap around.
        if (length <= blank + 1 || length > data.size() || data[length - 1] != '\n')
            return std::unexpected("pax 扩展头格式错误");
        const std::string_view record = data.substr(blank + 1, length - blank - 2);
        const auto eq = record.find('=');
        if (eq == std::string_view::npos) return std::unexpected("pax 扩展头格式错误");
        const std::string_view key = record.substr(0, eq);
        const std::string_view value = record.substr(eq + 1);
        // A later record replaces an earlier value, also a path set by an "L" header; other keys
        // are ignored.
        if (key == "path") {
            path = std::string(value);
        } else if (key == "size") {
            std::uint64_t v = 0;
            if (value.empty()) return std::unexpected("pax 扩展头的 size 不合法");
            for (char c : value) {
                if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10)
                    return std::unexpected("pax 扩展头的 size 不合法");
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
            }
            size = v;
        }
        data.remove_prefix(length);
    }
    return {};
}

}  // namespace

Reader::Reader(Source source) : source_(std::move(source)) {}

// The source may deliver less than was asked for, so it is called until the buffer is full. An end
// after some bytes is an error, since a record was cut.
std::expected<bool, std::string> Reader::read_exact(char* buffer, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        auto r = source_(buffer + got, n - got);
        if (!r) return std::unexpected(r.error());
        if (*r == 0) {
            if (got == 0) return false;
            return std::unexpected("tar 归档意外结束");
        }
        got += *r;
    }
    return true;
}

std::expected<void, std::string> Reader::skip_rest() {
    std::array<char, 16384> scratch;
    // The data and its padding are skipped one after the other: their sum may not fit.
    for (std::uint64_t* left : {&remaining_, &padding_}) {
        while (*left > 0) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(*left, scratch.size()));
            auto r = read_exact(scratch.data(), n);
            if (!r) return std::unexpected(r.error());
            if (!*r) return std::unexpected("tar 归档意外结束");
            *left -= n;
        }
    }
    return {};
}

std::expected<std::string, std::string> Reader::read_small(std::uint64_t size) {
    // The size comes from the archive, so it is limited before memory is allocated for it.
    if (size > max_header_data) return std::unexpected("tar 扩展头过大");
    std::string data(static_cast<std::size_t>(size), '\0');
    if (size > 0) {
        auto r = read_exact(data.data(), data.size());
        if (!r) return std::unexpected(r.error());
        if (!*r) return std::unexpected("tar 归档意外结束");
    }
    remaining_ = 0;
    // 700 bytes need 324 more to reach 1024; the outer modulo turns 512 into 0 for an exact
    // multiple.
    padding_ = (block - size % block) % block;
    if (auto s = skip_rest(); !s) return std::unexpected(s.error());
    return data;
}

std::expected<std::optional<Entry>, std::string> Reader::next() {
    if (ended_) return std::nullopt;
    if (auto s = skip_rest(); !s) return std::unexpected(s.error());
    std::optional<std::string> long_path;
    std::optional<std::uint64_t> long_size;
    std::array<char, block> h;
    for (;;) {
        auto r = read_exact(h.data(), block);
        if (!r) return std::unexpected(r.error());
        const bool zero = *r && std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; });
        if (!*r || zero) {
            // A long name or pax size describes the header after it, so the archive may not end in
            // between.
            if (long_path || long_size) return std::unexpected("tar 扩展头之后没有条目");
            ended_ = true;
            return std::nullopt;
        }
        if (!checksum_ok(h.data())) return std::unexpected("tar 头校验和不符");
        const auto size = number(h.data(), 124, 12);
        if (!size) return std::unexpected("tar 头的大小字段不合法");
        const char type = h[156];
        // These records describe the next entry and are not returned. The data of "K" is read only
        // to get past it, as link targets are not reported.
        if (type == 'L' || type == 'K' || type == 'x') {
            auto data = read_small(*size);
            if (!data) return std::unexpected(data.error());
            if (type == 'L') {
                long_path = data->substr(0, data->find('\0'));
            } else if (type == 'x') {
                if (auto p = parse_pax(*data, long_path, long_size); !p)
                    return std::unexpected(p.error());
            }
            continue;
        }
        Entry e;
        e.type = type;
        if (long_path) {
            e.path = *long_path;
        } else {
            const std::string_view name = field(h.data(), 0, 100);
            // POSIX ustar keeps the leading part of a long name in the prefix field.
            const std::string_view prefix =
                std::string_view(h.data() + 257, 6) == std::string_view("ustar\0", 6)
                    ? field(h.data(), 345, 155)
                    : std::string_view();
            e.path = prefix.empty() ? std::string(name) : fmt::format("{}/{}", prefix, name);
        }
        // A pax size takes precedence over the header's field.
        e.size = long_size ? *long_size : *size;
        if (e.size > max_entry_size) return std::unexpected("tar 头的大小字段不合法");
        // Hard links and the like carry no data whatever their size field says.
        const bool has_data =
            type != '1' && type != '2' && type != '3' && type != '4' && type != '5' && type != '6';
        // Entry::size still shows the stated size for these types, but read_data() will deliver
        // nothing.
        remaining_ = has_data ? e.size : 0;
        padding_ = has_data ? (block - e.size % block) % block : 0;
        return e;
    }
}

std::expected<void, std::string> Reader::read_data(
    const std::function<std::expected<void, std::string>(std::string_view)>& sink) {
    std::vector<char> buffer(65536);
    while (remaining_ > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer.size()));
        auto r = read_exact(buffer.data(), n);
        if (!r) return std::unexpected(r.error());
        if (!*r) return std::unexpected("tar 归档意外结束");
        // Counted before the sink runs: if the sink fails, the reader still knows its position and
        // next() can skip the rest.
        remaining_ -= n;
        if (auto s = sink(std::string_view(buffer.data(), n)); !s) return s;
    }
    return {};
}

}  // namespace zorl_cli::install::tar
