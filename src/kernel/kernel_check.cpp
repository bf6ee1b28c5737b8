/*
 * Has the kernel judge a configuration before it is used. The text is parsed, checked and
 * assembled, written to a staging file, and handed to a child process whose exit code decides the
 * outcome. Two threads drain the child's output pipes while the caller waits for it against a
 * deadline. The pipes reach their end only when every write end is closed, so our copies are
 * closed right after the start and the child is ended before an early return from the wait.
 */
#include "src/kernel/kernel_check.hpp"

#include <windows.h>

#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "src/core/app_settings.hpp"
#include "src/core/store_file.hpp"
#include "src/kernel/outbounds.hpp"

namespace zorl_cli::kernel_check {
namespace {

using zorl::base::Handle;
using zorl::base::Win32Error;

// Applied after trimming, so leading blank space does not use up the limit.
constexpr std::size_t kDetailChars = 400;

// Reads a pipe to its end on a thread of its own.
class PipeReader {
  public:
    // The thread starts inside the initializer list and uses handle_ and text_ at once, so both
    // must stay declared before thread_. It also captures this, so the object must not change its
    // address.
    explicit PipeReader(Handle read_end)
        : handle_(std::move(read_end)), thread_([this] {
              char buf[4096];
              DWORD got = 0;
              // Ends on a zero-byte read or on failure; a broken pipe, once the last write end is
              // closed, is the ordinary way out.
              while (::ReadFile(handle_.get(), buf, sizeof buf, &got, nullptr) && got > 0)
                  text_.append(buf, got);
          }) {}
    // Blocks until the pipe ends, so a child that is still running must be ended before a reader
    // goes out of scope.
    ~PipeReader() {
        if (thread_.joinable()) thread_.join();
    }
    std::string take() {
        // The join comes first because the thread may still be appending to text_.
        if (thread_.joinable()) thread_.join();
        return std::move(text_);
    }

  private:
    Handle handle_;
    std::string text_;
    std::thread thread_;
};

// Returns the read end, then the write end. Both are created inheritable, and the flag is then
// taken off the read end, so that only the write end can pass to a child. The handles are wrapped
// before that call so a failure closes them.
std::expected<std::pair<Handle, Handle>, Win32Error> make_pipe() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!::CreatePipe(&r, &w, &sa, 0)) return std::unexpected(Win32Error::last());
    Handle read_end(r);
    Handle write_end(w);
    if (!::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0))
        return std::unexpected(Win32Error::last());
    return std::pair{std::move(read_end), std::move(write_end)};
}

std::string cleaned(std::string_view bytes) {
    const std::string text = zorl::base::sanitize_utf8(bytes);
    return std::string(zorl::base::trim_unicode(text));
}

std::string cannot_run(const Win32Error& err) { return "无法运行内核：" + err.message(); }

}  // namespace

std::string exit_status_text(unsigned long code) {
    // Codes with the top bit set are usually NTSTATUS values, which are recognised by their
    // hexadecimal form: 3221225477 is shown as 0xc0000005.
    if (code & 0x80000000UL) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", code);
}

CheckOutcome run_check(const std::filesystem::path& packaged, const std::filesystem::path& data_dir,
                       const std::filesystem::path& config_file, const CheckOptions& options) {
    const auto kernel = app_settings::kernel_path(packaged, data_dir);
    if (!kernel) return CheckOutcome::unavailable();

    // Fixed before the pipes and the process are made, so the setup time counts against the limit
    // too.
    const auto deadline = std::chrono::steady_clock::now() + options.limit;
    auto out = make_pipe();
    if (!out) return CheckOutcome::failed(cannot_run(out.error()));
    auto err = make_pipe();
    if (!err) return CheckOutcome::failed(cannot_run(err.error()));
    // Standard input is the null device, so a child that reads from it gets end of file and does
    // not wait.
    zorl::base::FileHandle input = zorl::base::process::open_null_device(GENERIC_READ);
    if (!input) return CheckOutcome::failed(cannot_run(Win32Error::last()));

    std::wstring command = zorl::base::process::quote_argument(kernel->wstring()) + L" check -c " +
                           zorl::base::process::quote_argument(config_file.wstring());
    auto started =
        zorl::base::process::start(kernel->wstring(), std::move(command), CREATE_NO_WINDOW,
                                   {input.get(), out->second.get(), err->second.get()});
    // The child holds its own copies; ours must close so the reads end with the child.
    out->second.reset();
    err->second.reset();
    if (!started) return CheckOutcome::failed(cannot_run(started.error()));

    // Both pipes are drained while the child runs. A child that filled a pipe nobody reads would
    // block on its write and run into the timeout.
    PipeReader stdout_reader(std::move(out->first));
    PipeReader stderr_reader(std::move(err->first));
    const auto remaining = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Clamped at zero because a negative count would wrap: -1 becomes 4294967295, which is
        // INFINITE, and the wait would never time out. With a limit of 10000 ms and 300 ms used,
        // the result is 9700.
        return static_cast<DWORD>(std::max<std::int64_t>(left.count(), 0));
    };
    const DWORD waited = ::WaitForSingleObject(started->handle(), remaining());
    if (waited == WAIT_FAILED) {
        // Taken before end(), whose own system calls could replace the last error.
        const Win32Error e = Win32Error::last();
        started->end();
        return CheckOutcome::failed(cannot_run(e));
    }
    if (waited == WAIT_TIMEOUT) {
        started->end();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(options.limit).count();
        return CheckOutcome::failed(fmt::format("内核校验超时（{} 秒）", secs));
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(started->handle(), &code))
        return CheckOutcome::failed(cannot_run(Win32Error::last()));
    const std::string out_text = stdout_reader.take();
    const std::string err_text = stderr_reader.take();
    if (code == 0) return CheckOutcome::passed();

    std::string detail = cleaned(err_text);
    // Standard output is used only when standard error is blank after trimming, and the exit code
    // only when both are.
    if (detail.empty()) detail = cleaned(out_text);
    if (detail.empty()) detail = "内核退出码 " + exit_status_text(code);
    return CheckOutcome::failed(std::string(zorl::base::take_chars(detail, kDetailChars)));
}

AppError rejected(std::string detail) {
    return AppError::make("KERNEL_CHECK_FAILED", "内核不认这份配置")
        .with_reason(std::move(detail))
        .with_hint("重新导入一次；反复出现就回主客户端重新导出配置。");
}

std::expected<CheckedConfig, AppError> check_config(const std::filesystem::path& packaged,
                                                    const std::filesystem::path& data_dir,
                                                    std::string_view text,
                                                    const AssembleParams& candidate,
                                                    const CheckOptions& options) {
    auto config = assemble::parse_config(text);
    if (!config) return std::unexpected(std::move(config.error()));
    if (auto refs = assemble::validate_refs(*config); !refs)
        return std::unexpected(std::move(refs.error()));

    CheckedConfig out;
    if (const auto outbounds = config->find("outbounds");
        outbounds != config->end() && outbounds->is_array())
        out.nodes = store::nodes_of(*outbounds);
    // A copy of the document as parsed, so the result carries it next to the assembled candidate.
    out.config = *config;
    // Not an error: the result has no candidate, and kernel_check keeps its default of
    // unavailable.
    if (out.nodes.empty()) return out;

    auto assembled = assemble::build_config(*config, candidate);
    if (!assembled) return std::unexpected(std::move(assembled.error()));

    const std::filesystem::path staging = data_dir / L"staging";
    if (auto made = zorl::base::create_folders(staging); !made)
        return std::unexpected(AppError::from_io(made.error()));
    // A fresh name for each run keeps checks that overlap from writing to the same file.
    const std::filesystem::path file = staging / zorl::base::widen(store::new_uuid() + ".json");
    if (auto written = store::write_json(file, assembled->config); !written)
        return std::unexpected(AppError::from_io(written.error()));

    const CheckOutcome outcome = run_check(packaged, data_dir, file, options);
    std::error_code ec;
    // Deleted before the outcome is examined, so a rejected configuration does not leave its file
    // behind either.
    std::filesystem::remove(file, ec);  // a failure to delete is ignored

    switch (outcome.kind) {
        case CheckOutcome::Kind::passed:
            out.kernel_check = KernelCheck::passed;
            break;
        // A missing kernel does not reject the configuration; the candidate is still returned,
        // marked as unchecked.
        case CheckOutcome::Kind::unavailable:
            out.kernel_check = KernelCheck::unavailable;
            break;
        case CheckOutcome::Kind::failed:
            return std::unexpected(rejected(outcome.detail));
    }
    out.candidate = std::move(assembled->config);
    return out;
}

}  // namespace zorl_cli::kernel_check
