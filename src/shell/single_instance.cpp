#include "src/shell/single_instance.hpp"

#include <algorithm>
#include <cstdint>
#include <thread>

namespace zorl_cli::shell {

using zorl::base::Win32Error;

namespace {

std::wstring mutex_name(const std::wstring& identifier) {
    return L"Local\\" + identifier + L".instance";
}
std::wstring class_name(const std::wstring& identifier) { return identifier + L".instance-window"; }

// The running instance's answers to show_window_message.
constexpr LRESULT kShown = 1;
constexpr LRESULT kEnding = 2;

DWORD millis(std::chrono::milliseconds ms) {
    return static_cast<DWORD>(std::clamp<std::int64_t>(ms.count(), 0, 0x7fffffff));
}

// Waits up to `limit` for the instance that owns `hwnd` to end: on its process when this
// process may wait on it, else until its window is gone (a process's windows go with it).
bool instance_ends(HWND hwnd, DWORD pid, const HandOverLimits& limits) {
    const auto limit = limits.ending_wait;
    zorl::base::Handle process(pid == 0              ? nullptr
                               : limits.open_process ? limits.open_process(pid)
                                                     : ::OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (process) return ::WaitForSingleObject(process.get(), millis(limit)) == WAIT_OBJECT_0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!::IsWindow(hwnd)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

std::expected<std::optional<InstanceLock>, Win32Error> claim_instance(
    const std::wstring& identifier) {
    zorl::base::Handle mutex(::CreateMutexW(nullptr, FALSE, mutex_name(identifier).c_str()));
    const DWORD err = ::GetLastError();
    if (!mutex) {
        // A mutex of that name that this process may not open belongs to a running instance.
        if (err == ERROR_ACCESS_DENIED) return std::nullopt;
        return std::unexpected(Win32Error{err});
    }
    if (err == ERROR_ALREADY_EXISTS) return std::nullopt;
    return InstanceLock(std::move(mutex));
}

HWND find_instance_window(const std::wstring& identifier) {
    const auto cls = class_name(identifier);
    if (HWND top = ::FindWindowW(cls.c_str(), nullptr)) return top;
    return ::FindWindowExW(HWND_MESSAGE, nullptr, cls.c_str(), nullptr);
}

HandOver hand_over_to_running_instance(const std::wstring& identifier,
                                       const HandOverLimits& limits) {
    const auto deadline = std::chrono::steady_clock::now() + limits.wait;
    for (;;) {
        if (HWND hwnd = find_instance_window(identifier)) {
            DWORD pid = 0;
            ::GetWindowThreadProcessId(hwnd, &pid);
            if (pid != 0) ::AllowSetForegroundWindow(pid);
            DWORD_PTR answer = 0;
            const bool answered =
                ::SendMessageTimeoutW(hwnd, show_window_message, 0, 0, SMTO_ABORTIFHUNG,
                                      millis(limits.answer_wait), &answer) != 0;
            if (answered && static_cast<LRESULT>(answer) == kShown) return HandOver::told;
            // Ending, or busy or past its message loop: the start goes ahead once it has
            // gone.
            if (instance_ends(hwnd, pid, limits)) return HandOver::ended;
            return answered ? HandOver::alone : HandOver::unreachable;
        }
        if (std::chrono::steady_clock::now() >= deadline) return HandOver::alone;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

LRESULT CALLBACK InstanceWindow::window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return ::DefWindowProcW(hwnd, msg, wparam, lparam);
    }
    auto* self = reinterpret_cast<InstanceWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
        const auto& h = self->handlers_;
        switch (msg) {
            case show_window_message:
                if (h.ending && h.ending()) return kEnding;
                if (h.show) h.show();
                return kShown;
            case WM_CLOSE:
                // The window stays: closing it is an exit request, and the exit path ends
                // the process.
                if (h.exit_request) h.exit_request();
                return 0;
            case WM_QUERYENDSESSION:
                if (h.exit_request) h.exit_request();
                return TRUE;
            case WM_ENDSESSION:
                if (wparam && h.session_end) h.session_end();
                return 0;
            default:
                break;
        }
    }
    return ::DefWindowProcW(hwnd, msg, wparam, lparam);
}

std::expected<std::unique_ptr<InstanceWindow>, Win32Error> InstanceWindow::create(
    const std::wstring& identifier, InstanceWindowHandlers handlers) {
    std::unique_ptr<InstanceWindow> self(
        new InstanceWindow(class_name(identifier), std::move(handlers)));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &InstanceWindow::window_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = self->class_name_.c_str();
    if (!::RegisterClassExW(&wc)) {
        const auto err = Win32Error::last();
        if (err.code != ERROR_CLASS_ALREADY_EXISTS) return std::unexpected(err);
    }
    // A hidden top-level window is told when the session ends; where no top-level window
    // can be made (no desktop), a message-only window still takes the show and close requests.
    self->hwnd_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, self->class_name_.c_str(), L"", WS_POPUP, 0,
                                    0, 0, 0, nullptr, nullptr, wc.hInstance, self.get());
    if (!self->hwnd_) {
        self->hwnd_ = ::CreateWindowExW(0, self->class_name_.c_str(), L"", 0, 0, 0, 0, 0,
                                        HWND_MESSAGE, nullptr, wc.hInstance, self.get());
    }
    if (!self->hwnd_) return std::unexpected(Win32Error::last());
    return self;
}

InstanceWindow::~InstanceWindow() {
    if (hwnd_) {
        ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        ::DestroyWindow(hwnd_);
    }
    ::UnregisterClassW(class_name_.c_str(), ::GetModuleHandleW(nullptr));
}

}  // namespace zorl_cli::shell
