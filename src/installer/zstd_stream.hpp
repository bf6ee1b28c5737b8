// Decompressing a zstd file as a stream, through the library's streaming API.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "base/win.hpp"
#include "base/win_error.hpp"

namespace zorl_cli::install {

class ZstdFileStream {
  public:
    // A decompressor over an open file, fed through an input buffer of the library's
    // recommended size and with no dictionary; an error text when it cannot be set up.
    static std::expected<ZstdFileStream, std::string> create(zorl::base::FileHandle file);

    ZstdFileStream(ZstdFileStream&&) noexcept;
    ZstdFileStream& operator=(ZstdFileStream&&) noexcept;
    ~ZstdFileStream();

    // Up to `n` decompressed bytes; 0 at the end of the last frame. A file that is empty, is
    // not zstd, is damaged or ends inside a frame is an error.
    std::expected<std::size_t, std::string> read(char* buffer, std::size_t n);

    // The size of the input buffer (ZSTD_DStreamInSize).
    static std::size_t input_buffer_size();

  private:
    struct Impl;
    explicit ZstdFileStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorl_cli::install
