// A reader of tar archives from a byte stream: ustar headers (with the name prefix), GNU long
// names ("L") and long link names ("K"), and per-entry pax headers ("x", their "path" and
// "size"). Every other record is handed to the caller as an entry of its own type, for the
// caller to accept or refuse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorl_cli::install::tar {

// Fills up to `n` bytes of `buffer`; 0 at the end of the stream.
using Source = std::function<std::expected<std::size_t, std::string>(char* buffer, std::size_t n)>;

struct Entry {
    char type = '0';   // the header's type flag ('0' or '\0' regular file, '5' directory, ...)
    std::string path;  // as stored: bytes, no decoding
    std::uint64_t size = 0;

    bool is_regular_file() const { return type == '0' || type == '\0'; }
    bool is_directory() const { return type == '5'; }
};

class Reader {
  public:
    explicit Reader(Source source);

    // The next entry, after skipping what is left of the previous one's data; none at the
    // end of the archive (a zero block, or the stream's end between records).
    std::expected<std::optional<Entry>, std::string> next();

    // The current entry's data, given to `sink` in pieces.
    std::expected<void, std::string> read_data(
        const std::function<std::expected<void, std::string>(std::string_view)>& sink);

  private:
    // Reads exactly `n` bytes; false when the stream ended before the first byte.
    std::expected<bool, std::string> read_exact(char* buffer, std::size_t n);
    std::expected<void, std::string> skip_rest();
    std::expected<std::string, std::string> read_small(std::uint64_t size);

    Source source_;
    std::uint64_t remaining_ = 0;  // data bytes of the current entry not yet read
    std::uint64_t padding_ = 0;    // zero bytes after them up to the next record
    bool ended_ = false;
};

}  // namespace zorl_cli::install::tar
