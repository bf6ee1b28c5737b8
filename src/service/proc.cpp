/*
 * Inspects and ends processes through handles opened for one call, and parses a three-line pid
 * record. Programs are matched by image file name, ignoring ASCII case. kill_if_named keeps one
 * handle from the name check to the wait, so the process it ends is the one it checked; is_running
 * opens the pid afresh and decides whether a failed step is an error or just a process already
 * gone.
 */
#include "src/service/proc.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "src/service/paths.hpp"

namespace zorl_service {

namespace process {

using zorl::base::FileHandle;
using zorl::base::Handle;

// The result is a view into the caller's string. "C:\a\b.exe" gives "b.exe", a bare name comes
// back whole, and a path ending in a separator gives an empty name.
std::string_view image_file_name(std::string_view image_path) {
    const auto sep = image_path.find_last_of("/\\");
    return sep == std::string_view::npos ? image_path : image_path.substr(sep + 1);
}

bool names_equal(std::string_view a, std::string_view b) { return zorl::base::ascii_iequals(a, b); }

// A process that cannot be opened counts as not running.
bool is_running(std::uint32_t pid) {
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    DWORD code = 0;
    return h && ::GetExitCodeProcess(h.get(), &code) && code == STILL_ACTIVE;
}

std::optional<std::string> image_path(std::uint32_t pid) {
    Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) return std::nullopt;
    auto id = zorl::base::process::identity(h.get());
    if (!id) return std::nullopt;
    return std::move(id->image_path);
}

std::uint32_t wait_millis(std::chrono::nanoseconds limit) {
    if (limit.count() <= 0) return 0;
    // Division rounds down: 1,999,999 ns waits 1 ms, and anything under a millisecond becomes 0, a
    // check without waiting.
    const auto ms = static_cast<std::uint64_t>(limit.count()) / 1'000'000u;
    return ms >= INFINITE ? INFINITE : static_cast<std::uint32_t>(ms);
}

std::expected<bool, std::string> kill_if_named(std::uint32_t pid, std::string_view name,
                                               std::chrono::nanoseconds limit) {
    Handle h(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                           FALSE, pid));
    if (!h) {
        // Saved first, because the calls inside is_running can overwrite the thread's last error.
        const DWORD code = ::GetLastError();
        if (is_running(pid))
            return std::unexpected(fmt::format("打不开进程 pid={}（Win32 {}）", pid, code));
        return false;
    }
    const auto id = zorl::base::process::identity(h.get());
    if (!id) {
        if (is_running(pid))
            return std::unexpected(fmt::format("读不到进程 pid={} 的镜像信息", pid));
        return false;
    }
    if (!names_equal(image_file_name(id->image_path), name)) return false;
    if (!::TerminateProcess(h.get(), 1)) {
        const DWORD code = ::GetLastError();
        if (is_running(pid))
            return std::unexpected(fmt::format("终止进程 pid={} 失败（Win32 {}）", pid, code));
        return false;
    }
    if (::WaitForSingleObject(h.get(), wait_millis(limit)) == WAIT_OBJECT_0) return true;
    // The process may have ended just after the wait gave up, which still counts as success.
    if (is_running(pid)) return std::unexpected(fmt::format("进程 pid={} 没有在期限内退出", pid));
    return true;
}

std::expected<std::vector<std::uint32_t>, std::string> find_by_parent(std::string_view parent_name,
                                                                      std::string_view name) {
    const auto listed = zorl::base::process::running();
    if (!listed)
        return std::unexpected(fmt::format("枚举进程失败（Win32 {}）", listed.error().code));
    std::vector<std::uint32_t> found;
    for (const auto& entry : *listed) {
        if (!names_equal(zorl::base::narrow(entry.image), name)) continue;
        Handle parent(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.parent));
        // A child whose parent has exited or cannot be opened is left out, not reported as an
        // error.
        if (!parent) continue;
        const auto id = zorl::base::process::identity(parent.get());
        if (!id) continue;
        if (names_equal(image_file_name(id->image_path), parent_name)) found.push_back(entry.pid);
    }
    return found;
}

}  // namespace process

namespace pid_record {

namespace {

// Decimal digits with an optional leading "+", fitting in `max`.
template <class T>
std::optional<T> parse_number(std::string_view text, T max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value never overflows. With max 4294967295 and value
        // 429496729, digit 5 passes (limit 429496729) but 6 is refused (limit 429496728). max must
        // be at least 9, or the subtraction would wrap.
        if (value > (static_cast<std::uint64_t>(max) - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return static_cast<T>(value);
}

}  // namespace

std::optional<PidRecord> parse(std::string_view text) {
    std::vector<std::string_view> lines;
    // The third line needs no line feed, and whatever follows it is ignored. "7\n9\n" yields only
    // two lines and so no record.
    while (!text.empty() && lines.size() < 3) {
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    if (lines.size() < 3) return std::nullopt;
    const auto pid = parse_number<std::uint32_t>(zorl::base::trim_unicode(lines[0]), UINT32_MAX);
    const auto creation =
        parse_number<std::uint64_t>(zorl::base::trim_unicode(lines[1]), UINT64_MAX);
    const std::string_view exe = zorl::base::trim_unicode(lines[2]);
    if (!pid || !creation || exe.empty() || *pid == 0) return std::nullopt;
    // The path is copied, so the record outlives the text it was parsed from.
    return PidRecord{*pid, *creation, std::string(exe)};
}

}  // namespace pid_record

}  // namespace zorl_service
