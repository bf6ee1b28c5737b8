// The window `main`: the page shown in a browser's app mode (a window of its own with no
// tabs or address bar). Microsoft Edge is used when installed, else Google Chrome, each
// found through its App Paths entry and started with a profile folder of the client's
// own; with neither, the system's default browser opens the page. ZORL_CLI_BROWSER names
// another program, started like Edge and Chrome.
//
// A browser started on a profile folder where an instance of it already runs hands the page
// over to that instance and ends: the window is therefore looked for among the windows of
// every process running on the profile folder, not only the process started last.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/process.hpp"

namespace zorl_cli::shell {

struct Browser {
    enum class Kind { edge, chrome, named, system_default };
    Kind kind = Kind::system_default;
    std::filesystem::path program;  // empty for the system's default browser
};

// Where the App Paths entries are looked up: each (root, key) in turn.
struct BrowserLookup {
    std::vector<std::pair<HKEY, std::wstring>> app_paths;
    static BrowserLookup system();  // HKCU, then HKLM, SOFTWARE\...\CurrentVersion\App Paths
};

// ZORL_CLI_BROWSER when set, else Edge, else Chrome (an entry whose program file is
// missing does not count), else the system's default browser.
Browser choose_browser(const BrowserLookup& lookup = BrowserLookup::system());

struct WindowSettings {
    std::filesystem::path profile_folder;  // the browser's profile for the window
    int width = 880;
    int height = 620;
};

// The arguments an app-mode window of `url` is started with (without the program).
std::vector<std::wstring> app_window_arguments(const std::string& url,
                                               const WindowSettings& settings);

// The running processes whose command line names `profile_folder` as --user-data-dir.
std::vector<std::uint32_t> profile_processes(const std::filesystem::path& profile_folder);

class BrowserWindow {
  public:
    BrowserWindow(std::string url, WindowSettings settings, Browser browser = choose_browser());

    // Shows, restores and focuses the open window, in that order; opens one when there is
    // none (the page then reads its state afresh). An error text when no browser could be
    // started.
    std::expected<void, std::string> show();
    // Hides the open window; nothing when there is none.
    void hide();
    // The client's exit: asks every top-level window of the browser processes on the
    // profile folder to close, as a person closing them would (WM_CLOSE), waits up to
    // `grace` for those processes to end and ends the ones still there. Nothing for the
    // system's default browser, which is not the client's to close.
    void close(std::chrono::milliseconds grace = std::chrono::seconds(2));

  private:
    HWND find_window();
    std::expected<void, std::string> open();
    // The processes on the profile folder, with the one started last while it runs.
    std::set<DWORD> browser_processes();

    std::mutex mutex_;
    std::string url_;  // holds the session secret: never logged
    WindowSettings settings_;
    Browser browser_;
    zorl::base::process::ChildProcess process_;  // the browser started last
    HWND window_ = nullptr;
    // Windows that were there before the page was last opened (an earlier run's page):
    // never taken for the window of this page.
    std::set<HWND> earlier_windows_;
    bool opened_ = false;  // the page was opened in a browser of the profile
};

}  // namespace zorl_cli::shell
