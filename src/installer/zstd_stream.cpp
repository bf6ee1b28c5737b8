/*
 * Decompresses a zstd file piece by piece: a read refills one input buffer from the file when it
 * is used up, then runs the decoder until some output appears. The state sits in a heap-allocated
 * Impl, so it stays in place when the outer object is moved. Input position, end of file and end
 * of frame are kept between calls, which is how a finished stream is told from one cut short.
 */
#include "src/installer/zstd_stream.hpp"

#include <zstd.h>

#include <fmt/format.h>

#include <vector>

namespace zorl_cli::install {

struct ZstdFileStream::Impl {
    zorl::base::FileHandle file;
    ZSTD_DStream* stream = nullptr;
    std::vector<char> input;
    // Its src points into the storage of input, so input must not be resized once create has set
    // the pointer.
    ZSTD_inBuffer in{nullptr, 0, 0};
    bool file_ended = false;
    // True between frames (and at the start until the first byte was decoded: an empty file
    // is not a zstd stream).
    bool frame_complete = false;
    bool any_input = false;
    ~Impl() {
        if (stream) ZSTD_freeDStream(stream);
    }
};

std::size_t ZstdFileStream::input_buffer_size() { return ZSTD_DStreamInSize(); }

ZstdFileStream::ZstdFileStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
ZstdFileStream::ZstdFileStream(ZstdFileStream&&) noexcept = default;
ZstdFileStream& ZstdFileStream::operator=(ZstdFileStream&&) noexcept = default;
ZstdFileStream::~ZstdFileStream() = default;

std::expected<ZstdFileStream, std::string> ZstdFileStream::create(zorl::base::FileHandle file) {
    auto impl = std::make_unique<Impl>();
    impl->file = std::move(file);
    impl->stream = ZSTD_createDStream();
    if (!impl->stream) return std::unexpected("无法创建 zstd 解压器");
    const std::size_t init = ZSTD_initDStream(impl->stream);
    if (ZSTD_isError(init)) return std::unexpected(std::string(ZSTD_getErrorName(init)));
    impl->input.resize(ZSTD_DStreamInSize());
    impl->in.src = impl->input.data();
    return ZstdFileStream(std::move(impl));
}

std::expected<std::size_t, std::string> ZstdFileStream::read(char* buffer, std::size_t n) {
    Impl& s = *impl_;
    ZSTD_outBuffer out{buffer, n, 0};
    while (out.pos == 0 && n > 0) {
        if (s.in.pos == s.in.size && !s.file_ended) {
            DWORD got = 0;
            if (!::ReadFile(s.file.get(), s.input.data(), static_cast<DWORD>(s.input.size()), &got,
                            nullptr))
                return std::unexpected(zorl::base::Win32Error::last().describe());
            s.in.size = got;
            s.in.pos = 0;
            s.file_ended = got == 0;
            s.any_input = s.any_input || got > 0;
        }
        // Called with empty input too: the decoder may still hold output that did not fit.
        const std::size_t consumed_before = s.in.pos;
        const std::size_t r = ZSTD_decompressStream(s.stream, &out, &s.in);
        if (ZSTD_isError(r))
            return std::unexpected(fmt::format("zstd 解压失败：{}", ZSTD_getErrorName(r)));
        // Updated only when the call made progress. After a finished frame, a call with no input
        // returns a non-zero size hint for the next frame, and taking that as "not complete" would
        // report a whole file as truncated.
        if (s.in.pos != consumed_before || out.pos > 0) s.frame_complete = r == 0;
        if (out.pos == 0 && s.in.pos == s.in.size && s.file_ended) break;
    }
    if (out.pos == 0 && s.file_ended) {
        if (!s.any_input) return std::unexpected("zstd 数据为空");
        if (!s.frame_complete) return std::unexpected("zstd 数据不完整");
    }
    return out.pos;
}

}  // namespace zorl_cli::install
