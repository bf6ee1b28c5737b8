// One client per user session. The first start holds a session-local named mutex and a
// hidden window of a class named after the application; a second start finds that
// window, lets the running instance take the foreground, asks it to show its window and
// ends. A running instance that is ending says so instead, and the second start waits for
// it to end and then starts as the first; one that does not answer is waited for the same
// way, and when it neither answers nor ends the second start learns that it cannot reach
// it. The same window receives the exit requests of the system: WM_QUERYENDSESSION,
// WM_ENDSESSION and WM_CLOSE.
#pragma once

#include <windows.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/win.hpp"
#include "base/win_error.hpp"

namespace zorl_cli::shell {

// Proof that this process is the running instance; held for the life of the process.
class InstanceLock {
  public:
    explicit InstanceLock(zorl::base::Handle mutex) : mutex_(std::move(mutex)) {}

  private:
    zorl::base::Handle mutex_;
};

// Takes the instance mutex of `identifier` (the application identifier). The lock when
// this is the first instance in the session; none when another instance holds it.
std::expected<std::optional<InstanceLock>, zorl::base::Win32Error> claim_instance(
    const std::wstring& identifier);

enum class HandOver {
    told,   // the running instance was asked for its window
    ended,  // the running instance has ended: the caller may claim again
    alone,  // no window turned up in time, or the ending instance did not end in time
    // The running instance did not answer and did not end in time: it is there (busy, or
    // past its message loop) and could not be told.
    unreachable,
};

struct HandOverLimits {
    std::chrono::milliseconds wait{1000};          // for the running instance's window
    std::chrono::milliseconds answer_wait{5000};   // for its answer
    std::chrono::milliseconds ending_wait{10000};  // for its end
    // Opens the running instance's process for waiting on it (OpenProcess for SYNCHRONIZE
    // when empty); null when it may not be opened.
    std::function<HANDLE(DWORD pid)> open_process;
};

// A second start: looks for the running instance's window for up to `wait` and asks it for
// its window, waiting up to `answer_wait` for the answer. An instance that answers that it
// is ending, or does not answer, is waited for up to `ending_wait`: by its process, or,
// when this process may not open it, by its window, which goes with it.
HandOver hand_over_to_running_instance(const std::wstring& identifier,
                                       const HandOverLimits& limits = {});

struct InstanceWindowHandlers {
    std::function<void()> show;          // a second start asked for the window
    std::function<bool()> ending;        // true once the instance is on its way out
    std::function<void()> exit_request;  // WM_QUERYENDSESSION or WM_CLOSE
    std::function<void()> session_end;   // WM_ENDSESSION: the session ends once this returns
};

// The running instance's hidden window. Its messages are handled by the message loop of
// the thread that created it, which must be the thread that destroys it.
class InstanceWindow {
  public:
    static std::expected<std::unique_ptr<InstanceWindow>, zorl::base::Win32Error> create(
        const std::wstring& identifier, InstanceWindowHandlers handlers);
    ~InstanceWindow();
    InstanceWindow(const InstanceWindow&) = delete;
    InstanceWindow& operator=(const InstanceWindow&) = delete;

    HWND handle() const { return hwnd_; }

  private:
    InstanceWindow(std::wstring class_name, InstanceWindowHandlers handlers)
        : class_name_(std::move(class_name)), handlers_(std::move(handlers)) {}
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

    std::wstring class_name_;
    InstanceWindowHandlers handlers_;
    HWND hwnd_ = nullptr;
};

// The message a second start posts to ask for the window.
inline constexpr UINT show_window_message = WM_APP + 0x5a1;

// The running instance's window for `identifier`, if there is one.
HWND find_instance_window(const std::wstring& identifier);

}  // namespace zorl_cli::shell
