/*
 * Shows one page in a browser app window on its own profile folder, or hands the address to the
 * system's default browser. The window is found through the profile, not just the started process:
 * processes whose command line names the folder are collected, then their titled top-level windows
 * are searched. Showing opens the page when no window is found and otherwise brings it forward;
 * closing asks the windows to close and then ends what remains. The public show, hide and close
 * take the mutex, while open and find_window rely on their caller for it.
 */
#include "src/shell/browser_window.hpp"

#include <shellapi.h>
#include <winternl.h>

#include <algorithm>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/path.hpp"
#include "base/registry.hpp"
#include "base/text.hpp"
#include "base/win.hpp"

namespace zorl_cli::shell {

namespace {

constexpr const wchar_t* app_paths_key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";

// The program an App Paths entry names, when that file exists.
std::optional<std::filesystem::path> app_path(HKEY root, const std::wstring& key,
                                              const wchar_t* exe) {
    namespace registry = zorl::base::registry;
    auto k = registry::RegKey::open(root, key + L"\\" + exe, KEY_QUERY_VALUE);
    if (!k) return std::nullopt;
    // The empty name asks for the key's default value, where App Paths keeps the program's full
    // path.
    auto value = registry::query_reg_value(k->get(), L"");
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return std::nullopt;
    std::wstring text = registry::reg_text(value->data);
    if (value->type == REG_EXPAND_SZ) {
        std::wstring expanded(32768, L'\0');
        // The returned count includes the final null: "C:\a" gives 5 and is cut to 4 characters.
        // Zero is a failure, and a count above the buffer's size means the text did not fit.
        const DWORD n = ::ExpandEnvironmentStringsW(text.c_str(), expanded.data(),
                                                    static_cast<DWORD>(expanded.size()));
        if (n == 0 || n > expanded.size()) return std::nullopt;
        expanded.resize(n - 1);
        text = std::move(expanded);
    }
    // The stored path may be quoted, and the file test below needs it bare. The size test keeps a
    // single quote mark from counting as both ends.
    if (text.size() >= 2 && text.front() == L'"' && text.back() == L'"')
        text = text.substr(1, text.size() - 2);
    if (text.empty()) return std::nullopt;
    const DWORD attrs = ::GetFileAttributesW(text.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    return std::filesystem::path(text);
}

using QueryProcess = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// Looked up once and kept. The result is null if ntdll.dll does not export the function, so
// callers test it before use.
QueryProcess query_process() {
    static const auto query = reinterpret_cast<QueryProcess>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    return query;
}

// The command line the process was started with, read from its parameters block (64-bit
// layout: the block's address at 0x20 of the process environment block, the command line's
// counted string at 0x70 of the block).
std::optional<std::wstring> command_line_from_peb(HANDLE process) {
    const auto query = query_process();
    PROCESS_BASIC_INFORMATION basic{};
    if (!query || query(process, 0 /* ProcessBasicInformation */, &basic, sizeof basic, nullptr) < 0 ||
        !basic.PebBaseAddress)
        return std::nullopt;
    // The addresses belong to the other process and cannot be dereferenced here. A read that
    // returns fewer bytes than asked counts as failed.
    auto read = [&](const void* at, void* out, std::size_t size) {
        SIZE_T got = 0;
        return ::ReadProcessMemory(process, at, out, size, &got) && got == size;
    };
    std::uintptr_t parameters = 0;
    if (!read(reinterpret_cast<const char*>(basic.PebBaseAddress) + 0x20, &parameters,
              sizeof parameters) ||
        parameters == 0)
        return std::nullopt;
    UNICODE_STRING line{};
    if (!read(reinterpret_cast<const void*>(parameters + 0x70), &line, sizeof line) ||
        !line.Buffer)
        return std::nullopt;
    // Length counts bytes, not characters, and no final null: 20 bytes are 10 characters. Buffer
    // is again an address in the other process, hence the further read.
    std::wstring text(line.Length / sizeof(wchar_t), L'\0');
    if (!text.empty() && !read(line.Buffer, text.data(), line.Length)) return std::nullopt;
    return text;
}

// The command line of another process, when this process may read it.
std::optional<std::wstring> command_line_of(HANDLE process) {
    const auto query = query_process();
    if (!query) return std::nullopt;
    // ProcessCommandLineInformation: a counted string followed by its text.
    std::vector<std::uint64_t> buffer(1024);
    // The first try offers 1024 elements of 8 bytes, 8192 in all, whose type also aligns the
    // UNICODE_STRING. If that is too small, a second try uses the size the call asked for: 10000
    // bytes give 10000 / 8 + 1 = 1251 elements.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ULONG needed = 0;
        const auto size = static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t));
        const LONG status = query(process, 60, buffer.data(), size, &needed);
        if (status >= 0) {
            const auto* line = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
            if (!line->Buffer) return std::wstring();
            // Buffer points into the local buffer, so the text is copied out before that goes
            // away.
            return std::wstring(line->Buffer, line->Length / sizeof(wchar_t));
        }
        // The call failed for a reason other than size, so a retry would not help; the read
        // through the process environment block is tried instead.
        if (needed <= size) break;
        buffer.resize(needed / sizeof(std::uint64_t) + 1);
    }
    return command_line_from_peb(process);
}

// True when the command line names `profile` as the browser's profile folder.
bool names_profile(const std::wstring& command_line, const std::string& profile) {
    int count = 0;
    LPWSTR* args = ::CommandLineToArgvW(command_line.c_str(), &count);
    if (!args) return false;
    constexpr std::wstring_view option = L"--user-data-dir=";
    bool found = false;
    // Index 0 is the program. Skipping it also covers an empty command line, for which
    // CommandLineToArgvW returns this program's own path. The split has removed the quotes, so a
    // folder with blanks arrives whole.
    for (int i = 1; i < count && !found; ++i) {
        const std::wstring_view arg(args[i]);
        if (arg.size() > option.size() && arg.substr(0, option.size()) == option)
            found = zorl::base::path::canonical_eq(
                zorl::base::narrow(std::wstring(arg.substr(option.size()))), profile);
    }
    ::LocalFree(args);
    return found;
}

// The top-level windows of the processes `pids` that a person would see as windows:
// not owned by another window, with a title bar. `visible_only` leaves hidden ones out.
std::vector<HWND> process_windows(const std::set<DWORD>& pids, bool visible_only) {
    struct Search {
        const std::set<DWORD>* pids;
        bool visible_only;
        std::vector<HWND> found;
    } search{&pids, visible_only, {}};
    ::EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            // The callback captures nothing, as EnumWindows takes a plain function pointer; the
            // search travels through the LPARAM. Returning TRUE keeps the enumeration going.
            auto* s = reinterpret_cast<Search*>(param);
            DWORD pid = 0;
            ::GetWindowThreadProcessId(hwnd, &pid);
            if (!s->pids->contains(pid) || ::GetWindow(hwnd, GW_OWNER) != nullptr) return TRUE;
            const LONG style = ::GetWindowLongW(hwnd, GWL_STYLE);
            // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so both must be set; a window
            // with just a border is left out.
            if ((style & WS_CAPTION) != WS_CAPTION) return TRUE;
            if (s->visible_only && !(style & WS_VISIBLE)) return TRUE;
            s->found.push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

}  // namespace

// The user's own entries come before the machine's, and choose_browser keeps that order.
BrowserLookup BrowserLookup::system() {
    return {{{HKEY_CURRENT_USER, app_paths_key}, {HKEY_LOCAL_MACHINE, app_paths_key}}};
}

Browser choose_browser(const BrowserLookup& lookup) {
    // A browser named in the environment wins and is taken without a file test; a wrong path shows
    // up as a failed start in open.
    if (auto named = zorl::base::environment_variable(L"ZORL_CLI_BROWSER");
        named && !named->empty())
        return {Browser::Kind::named, std::filesystem::path(*named)};
    const std::pair<Browser::Kind, const wchar_t*> candidates[] = {
        {Browser::Kind::edge, L"msedge.exe"},
        {Browser::Kind::chrome, L"chrome.exe"},
    };
    // The browser is the outer loop, so an Edge registered for the machine is preferred to a
    // Chrome registered for the user.
    for (const auto& [kind, exe] : candidates)
        for (const auto& [root, key] : lookup.app_paths)
            if (auto program = app_path(root, key, exe)) return {kind, *program};
    return {};
}

std::vector<std::wstring> app_window_arguments(const std::string& url,
                                               const WindowSettings& settings) {
    // names_profile searches for the folder in this one-argument form, "--user-data-dir=" and the
    // path together; changing it here alone would make the window impossible to find again.
    return {
        L"--app=" + zorl::base::widen(url),
        L"--user-data-dir=" + settings.profile_folder.wstring(),
        L"--window-size=" + std::to_wstring(settings.width) + L"," +
            std::to_wstring(settings.height),
        L"--no-first-run",
        L"--no-default-browser-check",
    };
}

std::vector<std::uint32_t> profile_processes(const std::filesystem::path& profile_folder) {
    std::vector<std::uint32_t> found;
    const std::string profile = zorl::base::path_to_utf8(profile_folder);
    const auto listed = zorl::base::process::running();
    // A failed listing looks the same to callers as no browser on the profile.
    if (!listed) return found;
    const DWORD self = ::GetCurrentProcessId();
    for (const auto& entry : *listed) {
        if (entry.pid == self || entry.pid == 0) continue;
        // Reading the environment block needs PROCESS_VM_READ besides the query right. If the
        // limited query right is refused, the full one is tried, and a process that allows neither
        // is skipped.
        zorl::base::Handle process(
            ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, entry.pid));
        if (!process) {
            process.reset(
                ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.pid));
            if (!process) continue;
        }
        const auto line = command_line_of(process.get());
        if (line && names_profile(*line, profile)) found.push_back(entry.pid);
    }
    return found;
}

BrowserWindow::BrowserWindow(std::string url, WindowSettings settings, Browser browser)
    : url_(std::move(url)), settings_(std::move(settings)), browser_(std::move(browser)) {}

std::set<DWORD> BrowserWindow::browser_processes() {
    std::set<DWORD> pids;
    // With the system's browser no process is tracked, so hide and close do nothing and show opens
    // the address anew.
    if (browser_.kind == Browser::Kind::system_default) return pids;
    for (const auto pid : profile_processes(settings_.profile_folder)) pids.insert(pid);
    // The started process is added by its handle, which works even when its command line could not
    // be read.
    if (process_.valid() && process_.running()) pids.insert(process_.pid());
    return pids;
}

HWND BrowserWindow::find_window() {
    // Until this page has been opened, a window on the profile is an earlier run's.
    const auto pids = opened_ ? browser_processes() : std::set<DWORD>{};
    if (pids.empty()) {
        window_ = nullptr;
        return nullptr;
    }
    // The window found before (it may be hidden now) while a browser on the profile still
    // owns it.
    if (window_ && ::IsWindow(window_)) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window_, &pid);
        if (pids.contains(pid)) return window_;
    }
    window_ = nullptr;
    // A first search takes visible windows alone. One that hide has hidden is found again through
    // window_ above, not here.
    for (HWND hwnd : process_windows(pids, true)) {
        if (earlier_windows_.contains(hwnd)) continue;
        window_ = hwnd;
        break;
    }
    return window_;
}

std::expected<void, std::string> BrowserWindow::open() {
    if (browser_.kind == Browser::Kind::system_default) {
        const auto url = zorl::base::widen(url_);
        const auto result = reinterpret_cast<INT_PTR>(
            ::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        // ShellExecuteW reports success with a value above 32; smaller ones are error codes.
        if (result <= 32) return std::unexpected(fmt::format("无法打开浏览器（错误 {}）", result));
        return {};
    }
    (void)zorl::base::create_folders(settings_.profile_folder);
    // A browser already on the profile keeps the windows it has (an earlier run's page);
    // the one that shows this page is a new one.
    const auto before = process_windows(browser_processes(), false);
    // Hidden windows are included, so an earlier run's window that becomes visible later is not
    // taken for this page.
    earlier_windows_ = std::set<HWND>(before.begin(), before.end());
    std::wstring command_line = zorl::base::process::quote_argument(browser_.program.wstring());
    for (const auto& arg : app_window_arguments(url_, settings_))
        command_line += L" " + zorl::base::process::quote_argument(arg);
    auto started =
        zorl::base::process::start(browser_.program.wstring(), std::move(command_line), 0, {});
    if (!started)
        return std::unexpected(fmt::format("无法启动浏览器 {}：{}",
                                           zorl::base::path_to_utf8(browser_.program),
                                           started.error().describe()));
    // Reached after a successful start alone, so a failed one leaves opened_ as it was. Forgetting
    // window_ makes the next search look for the new window.
    process_ = std::move(*started);
    window_ = nullptr;
    opened_ = true;
    return {};
}

std::expected<void, std::string> BrowserWindow::show() {
    std::lock_guard lock(mutex_);
    HWND hwnd = find_window();
    if (!hwnd) return open();
    // Each step is tried whatever the one before did.
    ::ShowWindow(hwnd, SW_SHOW);
    // SW_SHOW leaves a minimized window minimized, so that case needs the restore.
    if (::IsIconic(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
    ::SetForegroundWindow(hwnd);
    return {};
}

void BrowserWindow::hide() {
    std::lock_guard lock(mutex_);
    if (HWND hwnd = find_window()) ::ShowWindow(hwnd, SW_HIDE);
}

void BrowserWindow::close(std::chrono::milliseconds grace) {
    std::lock_guard lock(mutex_);
    const auto pids = browser_processes();
    window_ = nullptr;
    if (pids.empty()) return;
    // The handles are opened before any window is asked to close. An open handle keeps naming the
    // same process, whereas a pid may pass to another once its process has ended.
    std::vector<zorl::base::Handle> processes;
    for (const DWORD pid : pids)
        if (HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid))
            processes.emplace_back(h);
    // Hidden windows are asked as well. Posting returns at once, so a browser that does not
    // respond cannot hold up this loop.
    for (HWND hwnd : process_windows(pids, false)) ::PostMessageW(hwnd, WM_CLOSE, 0, 0);

    // The grace is shared, not given per process: of 3000 ms, a first process that takes 2000
    // leaves 1000 for the next. Once it is used up, the wait of 0 just tests whether the process
    // has ended.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (auto& process : processes) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const DWORD wait = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
        if (::WaitForSingleObject(process.get(), wait) == WAIT_OBJECT_0) continue;
        // Still there after the grace: the browser is ended, so that nothing of the client
        // outlives it.
        ::TerminateProcess(process.get(), 1);
    }
    // Processes the browser started meanwhile on the same profile.
    for (const DWORD pid : profile_processes(settings_.profile_folder))
        if (zorl::base::Handle late{::OpenProcess(PROCESS_TERMINATE, FALSE, pid)})
            ::TerminateProcess(late.get(), 1);
    // TerminateProcess returns before the process is gone, so each is given up to a second to end.
    for (auto& process : processes) (void)::WaitForSingleObject(process.get(), 1000);
    // With opened_ false, find_window reports no window and the next show opens the page afresh.
    process_ = {};
    opened_ = false;
    earlier_windows_.clear();
}

}  // namespace zorl_cli::shell
