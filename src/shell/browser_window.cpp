#include "src/shell/browser_window.hpp"

#include <shellapi.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/registry.hpp"
#include "base/text.hpp"

namespace zorl_cli::shell {

namespace {

constexpr const wchar_t* app_paths_key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";

// The program an App Paths entry names, when that file exists.
std::optional<std::filesystem::path> app_path(HKEY root, const std::wstring& key,
                                              const wchar_t* exe) {
    namespace registry = zorl::base::registry;
    auto k = registry::RegKey::open(root, key + L"\\" + exe, KEY_QUERY_VALUE);
    if (!k) return std::nullopt;
    auto value = registry::query_reg_value(k->get(), L"");
    if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return std::nullopt;
    std::wstring text = registry::reg_text(value->data);
    if (value->type == REG_EXPAND_SZ) {
        std::wstring expanded(32768, L'\0');
        const DWORD n = ::ExpandEnvironmentStringsW(text.c_str(), expanded.data(),
                                                    static_cast<DWORD>(expanded.size()));
        if (n == 0 || n > expanded.size()) return std::nullopt;
        expanded.resize(n - 1);
        text = std::move(expanded);
    }
    if (text.size() >= 2 && text.front() == L'"' && text.back() == L'"')
        text = text.substr(1, text.size() - 2);
    if (text.empty()) return std::nullopt;
    const DWORD attrs = ::GetFileAttributesW(text.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    return std::filesystem::path(text);
}

struct FindState {
    DWORD pid;
    HWND found;
};

BOOL CALLBACK find_app_window(HWND hwnd, LPARAM param) {
    auto* state = reinterpret_cast<FindState*>(param);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    if (pid != state->pid || ::GetWindow(hwnd, GW_OWNER) != nullptr) return TRUE;
    const LONG style = ::GetWindowLongW(hwnd, GWL_STYLE);
    if ((style & WS_VISIBLE) && (style & WS_CAPTION) == WS_CAPTION) {
        state->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

BrowserLookup BrowserLookup::system() {
    return {{{HKEY_CURRENT_USER, app_paths_key}, {HKEY_LOCAL_MACHINE, app_paths_key}}};
}

Browser choose_browser(const BrowserLookup& lookup) {
    if (auto named = zorl::base::environment_variable(L"ZORL_CLI_BROWSER");
        named && !named->empty())
        return {Browser::Kind::named, std::filesystem::path(*named)};
    const std::pair<Browser::Kind, const wchar_t*> candidates[] = {
        {Browser::Kind::edge, L"msedge.exe"},
        {Browser::Kind::chrome, L"chrome.exe"},
    };
    for (const auto& [kind, exe] : candidates)
        for (const auto& [root, key] : lookup.app_paths)
            if (auto program = app_path(root, key, exe)) return {kind, *program};
    return {};
}

std::vector<std::wstring> app_window_arguments(const std::string& url,
                                               const WindowSettings& settings) {
    return {
        L"--app=" + zorl::base::widen(url),
        L"--user-data-dir=" + settings.profile_folder.wstring(),
        L"--window-size=" + std::to_wstring(settings.width) + L"," +
            std::to_wstring(settings.height),
        L"--no-first-run",
        L"--no-default-browser-check",
    };
}

BrowserWindow::BrowserWindow(std::string url, WindowSettings settings, Browser browser)
    : url_(std::move(url)), settings_(std::move(settings)), browser_(std::move(browser)) {}

HWND BrowserWindow::find_window() {
    if (!process_.valid() || ::WaitForSingleObject(process_.handle(), 0) == WAIT_OBJECT_0) {
        window_ = nullptr;
        return nullptr;
    }
    // The window found before (it may be hidden now) while it still belongs to the browser.
    if (window_ && ::IsWindow(window_)) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window_, &pid);
        if (pid == process_.pid()) return window_;
    }
    FindState state{process_.pid(), nullptr};
    ::EnumWindows(&find_app_window, reinterpret_cast<LPARAM>(&state));
    window_ = state.found;
    return window_;
}

std::expected<void, std::string> BrowserWindow::open() {
    if (browser_.kind == Browser::Kind::system_default) {
        const auto url = zorl::base::widen(url_);
        const auto result = reinterpret_cast<INT_PTR>(
            ::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        if (result <= 32) return std::unexpected(fmt::format("无法打开浏览器（错误 {}）", result));
        return {};
    }
    (void)zorl::base::create_folders(settings_.profile_folder);
    std::wstring command_line = zorl::base::process::quote_argument(browser_.program.wstring());
    for (const auto& arg : app_window_arguments(url_, settings_))
        command_line += L" " + zorl::base::process::quote_argument(arg);
    auto started =
        zorl::base::process::start(browser_.program.wstring(), std::move(command_line), 0, {});
    if (!started)
        return std::unexpected(fmt::format("无法启动浏览器 {}：{}",
                                           zorl::base::path_to_utf8(browser_.program),
                                           started.error().describe()));
    process_ = std::move(*started);
    window_ = nullptr;
    return {};
}

std::expected<void, std::string> BrowserWindow::show() {
    std::lock_guard lock(mutex_);
    HWND hwnd = find_window();
    if (!hwnd) return open();
    // Each step is tried whatever the one before did.
    ::ShowWindow(hwnd, SW_SHOW);
    if (::IsIconic(hwnd)) ::ShowWindow(hwnd, SW_RESTORE);
    ::SetForegroundWindow(hwnd);
    return {};
}

void BrowserWindow::hide() {
    std::lock_guard lock(mutex_);
    if (HWND hwnd = find_window()) ::ShowWindow(hwnd, SW_HIDE);
}

}  // namespace zorl_cli::shell
