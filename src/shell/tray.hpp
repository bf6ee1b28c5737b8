// The notification-area icon and its menu.
//
// The menu is a plain popup menu whose items are known by text ids; it opens on a left
// and on a right click of the icon alike, and clicking the icon does nothing else. The
// menu's items and the icon may be changed from any thread.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorl_cli::shell {

struct TrayItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

// A popup menu of items in the given order, without separators or accelerators.
class TrayMenu {
  public:
    static std::expected<std::unique_ptr<TrayMenu>, std::string> create(
        const std::vector<TrayItem>& items);
    ~TrayMenu();
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    HMENU handle() const { return menu_; }
    // False when the item is unknown or the system refused the change.
    bool set_text(std::string_view id, std::string_view text);
    bool set_enabled(std::string_view id, bool enabled);
    // The item id of a menu command, and the command of an item id.
    std::optional<std::string> id_of(UINT command) const;
    std::optional<UINT> command_of(std::string_view id) const;

  private:
    TrayMenu() = default;
    HMENU menu_ = nullptr;
    std::vector<std::string> ids_;  // command i + 1 is ids_[i]
};

// One of the three pictures of the tray: 0 idle (grey shield), 1 connected (green check
// mark), 2 failed (red warning triangle). Null for another index or when the system could
// not make the icon. The caller destroys it.
HICON make_tray_picture(int index);

// The call that changes the notification area (Shell_NotifyIconW unless a test puts
// another in its place).
using NotifyIcon = std::function<bool(DWORD message, NOTIFYICONDATAW& data)>;

class TrayIcon {
  public:
    // Adds the icon `id` with `picture` (the icon takes its own copy) and `menu`, which
    // must outlive the icon. `on_item` receives the id of the clicked item on the thread
    // that created the icon, which must run a message loop and destroy the icon.
    static std::expected<std::unique_ptr<TrayIcon>, std::string> create(
        const std::wstring& id, HICON picture, TrayMenu& menu,
        std::function<void(std::string_view item)> on_item, NotifyIcon notify = {});
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Replaces the picture (the icon takes its own copy); false when the system refused or
    // the icon is removed (the picture is then kept for `restore`).
    bool set_picture(HICON picture);
    // Takes the icon out of the notification area (any thread): the client is ending.
    // Picture changes are not shown from then on.
    void remove();
    // Puts a removed icon back (any thread), with the latest picture: the client goes on
    // after all. False when the system refused it.
    bool restore();
    // Opens the menu at the cursor and hands the chosen item to `on_item`.
    void open_menu();

  private:
    TrayIcon(std::wstring class_name, TrayMenu& menu, std::function<void(std::string_view)> on_item)
        : class_name_(std::move(class_name)), menu_(menu), on_item_(std::move(on_item)) {}
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
    bool notify(DWORD message, HICON picture);

    std::wstring class_name_;
    TrayMenu& menu_;
    std::function<void(std::string_view)> on_item_;
    NotifyIcon notify_;
    HWND hwnd_ = nullptr;
    UINT taskbar_created_ = 0;
    // Held across the notification-area calls of the icon only: nothing that changes the
    // menu ever takes it.
    std::mutex mutex_;
    HICON picture_ = nullptr;  // our copy of the current picture
    bool added_ = false;
    bool removed_ = false;
};

// The tray as the client holds it: the menu and the icon with one of the three pictures.
// Every change may come from any thread. The menu's changes never wait on the notification
// area: only the picture's changes and the removal call into it, and they hold no lock that
// a menu change takes.
class Tray {
  public:
    // Builds the menu of `items` and the icon `id` with picture `picture`, on the thread
    // that will run the message loop and destroy the tray.
    static std::expected<std::unique_ptr<Tray>, std::string> create(
        const std::wstring& id, const std::vector<TrayItem>& items, int picture,
        std::function<void(std::string_view item)> on_item, NotifyIcon notify = {});

    bool set_text(std::string_view item, std::string_view text) {
        return menu_->set_text(item, text);
    }
    bool set_enabled(std::string_view item, bool enabled) {
        return menu_->set_enabled(item, enabled);
    }
    // Blocking: makes picture `index` and sets it; false when that failed.
    bool set_picture(int index);
    void remove() { icon_->remove(); }
    bool restore() { return icon_->restore(); }
    TrayMenu& menu() { return *menu_; }

  private:
    Tray(std::unique_ptr<TrayMenu> menu, std::unique_ptr<TrayIcon> icon)
        : menu_(std::move(menu)), icon_(std::move(icon)) {}
    std::unique_ptr<TrayMenu> menu_;  // declared first: it outlives the icon
    std::unique_ptr<TrayIcon> icon_;
};

// The message a tray icon's window receives from the system for clicks on the icon.
inline constexpr UINT tray_callback_message = WM_APP + 0x5a2;

}  // namespace zorl_cli::shell
