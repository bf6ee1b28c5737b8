// The window `main`: the page shown in a browser's app mode (a window of its own with no
// tabs or address bar). Microsoft Edge is used when installed, else Google Chrome, each
// found through its App Paths entry and started with a profile folder of the client's
// own; with neither, the system's default browser opens the page. ZORL_CLI_BROWSER names
// another program, started like Edge and Chrome.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <mutex>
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

class BrowserWindow {
  public:
    BrowserWindow(std::string url, WindowSettings settings, Browser browser = choose_browser());

    // Shows, restores and focuses the open window, in that order; opens one when there is
    // none (the page then reads its state afresh). An error text when no browser could be
    // started.
    std::expected<void, std::string> show();
    // Hides the open window; nothing when there is none.
    void hide();

  private:
    HWND find_window();
    std::expected<void, std::string> open();

    std::mutex mutex_;
    std::string url_;  // holds the session secret: never logged
    WindowSettings settings_;
    Browser browser_;
    zorl::base::process::ChildProcess process_;  // the browser started last
    HWND window_ = nullptr;
};

}  // namespace zorl_cli::shell
