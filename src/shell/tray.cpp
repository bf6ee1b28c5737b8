/*
 * Draws three small icons pixel by pixel, shows one in the notification area through a hidden
 * window and runs a popup menu from it. Tray::create builds the menu first and then the icon,
 * which keeps a reference to that menu. A click reaches window_proc as tray_callback_message,
 * open_menu turns it into a menu command, and id_of maps the command back to the text id given to
 * on_item. The picture and the added_ and removed_ flags are shared between threads under mutex_,
 * whereas ids_ is filled once in TrayMenu::create and only read afterwards.
 */
#include "src/shell/tray.hpp"

#include <shellapi.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/win_error.hpp"

namespace zorl_cli::shell {

// ------------------------------------------------------------------ menu

std::expected<std::unique_ptr<TrayMenu>, std::string> TrayMenu::create(
    const std::vector<TrayItem>& items) {
    std::unique_ptr<TrayMenu> self(new TrayMenu());
    self->menu_ = ::CreatePopupMenu();
    if (!self->menu_)
        return std::unexpected(
            fmt::format("无法创建托盘菜单：{}", zorl::base::Win32Error::last().describe()));
    for (const auto& item : items) {
        // Commands start at 1 because TrackPopupMenu returns 0 when nothing was chosen. The id is
        // stored only after the append succeeded, so the third item gets command 3 and lands in
        // ids_[2].
        const UINT command = static_cast<UINT>(self->ids_.size() + 1);
        const std::wstring text = zorl::base::widen(item.text);
        const UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
        if (!::AppendMenuW(self->menu_, flags, command, text.c_str()))
            return std::unexpected(
                fmt::format("无法创建托盘菜单：{}", zorl::base::Win32Error::last().describe()));
        self->ids_.push_back(item.id);
    }
    return self;
}

TrayMenu::~TrayMenu() {
    if (menu_) ::DestroyMenu(menu_);
}

std::optional<std::string> TrayMenu::id_of(UINT command) const {
    if (command == 0 || command > ids_.size()) return std::nullopt;
    return ids_[command - 1];
}

std::optional<UINT> TrayMenu::command_of(std::string_view id) const {
    // With duplicate ids the first item wins, so a later one cannot be changed by its id.
    for (std::size_t i = 0; i < ids_.size(); ++i)
        if (ids_[i] == id) return static_cast<UINT>(i + 1);
    return std::nullopt;
}

bool TrayMenu::set_text(std::string_view id, std::string_view text) {
    const auto command = command_of(id);
    if (!command) return false;
    // dwTypeData is a non-const pointer, hence the mutable string, which has to live until
    // SetMenuItemInfoW returns.
    std::wstring wide = zorl::base::widen(text);
    MENUITEMINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = MIIM_STRING;
    info.dwTypeData = wide.data();
    return ::SetMenuItemInfoW(menu_, *command, FALSE, &info) != FALSE;
}

bool TrayMenu::set_enabled(std::string_view id, bool enabled) {
    const auto command = command_of(id);
    if (!command) return false;
    // EnableMenuItem returns the item's previous state, not success; -1 means that there is no
    // such item.
    return ::EnableMenuItem(menu_, *command, MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED)) !=
           -1;
}

// ------------------------------------------------------------------ pictures

namespace {

// Width and height of the picture. The shapes below are written in this 32 by 32 grid, with 16 as
// the vertical axis of the shield and the triangle.
constexpr int kSize = 32;

struct Rgb {
    std::uint8_t r, g, b;
};

// Projects the point on the line and clamps the position t to the segment, so beyond an end the
// distance is that to the end itself. The ends must differ, as the squared length is the divisor.
// For (13, 16) and the segment (6, 16) to (13, 23), t is 49 / 98 = 0.5, the nearest point is (9.5,
// 19.5) and the distance about 4.95.
double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// A shield: straight sides from `top` down to the middle, then narrowing to a point.
bool in_shield(double x, double y, double half, double top, double bottom) {
    if (y < top || y > bottom) return false;
    const double middle = top + (bottom - top) * 0.5;
    double w = half;
    // For the outer shield (half 11, top 3, bottom 29) the middle is 16; at y = 22.5 the half
    // width is 11 * 6.5 / 13 = 5.5.
    if (y > middle) w = half * (bottom - y) / (bottom - middle);
    return std::abs(x - 16.0) <= w;
}

bool in_triangle(double x, double y) {
    // Apex (16, 3), base from (2, 29) to (30, 29).
    if (y < 3 || y > 29) return false;
    const double half = (y - 3) * 14.0 / 26.0;
    return std::abs(x - 16.0) <= half;
}

// The colour and coverage of one pixel of picture `index`.
std::optional<Rgb> pixel(int index, double x, double y) {
    switch (index) {
        case 0:
            // Only the band between two nested shields is painted, which leaves the inside
            // transparent; at y = 10 it is 11 - 8.5 = 2.5 wide on each side.
            if (in_shield(x, y, 11, 3, 29) && !in_shield(x, y, 8.5, 5.5, 25.5))
                return Rgb{0x94, 0xA3, 0xB8};
            return std::nullopt;
        case 1:
            if (segment_distance(x, y, 6, 16, 13, 23) <= 2.2 ||
                segment_distance(x, y, 13, 23, 26, 8) <= 2.2)
                return Rgb{0x22, 0xC5, 0x5E};
            return std::nullopt;
        case 2:
            if (!in_triangle(x, y)) return std::nullopt;
            // The white bar and dot are tested before the red, which fills whatever else lies in
            // the triangle.
            if ((std::abs(x - 16.0) <= 1.6 && y >= 11 && y <= 21) ||
                (std::abs(x - 16.0) <= 1.6 && y >= 24 && y <= 26.5))
                return Rgb{0xFF, 0xFF, 0xFF};
            return Rgb{0xEF, 0x44, 0x44};
        default:
            return std::nullopt;
    }
}

}  // namespace

HICON make_tray_picture(int index) {
    if (index < 0 || index > 2) return nullptr;
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = kSize;
    header.bV5Height = -kSize;  // top-down
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    // The pixel memory behind bits belongs to the bitmap, so it may be used only until colour is
    // deleted.
    HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                        DIB_RGB_COLORS, &bits, nullptr, 0);
    ::ReleaseDC(nullptr, screen);
    if (!colour || !bits) {
        if (colour) ::DeleteObject(colour);
        return nullptr;
    }
    auto* out = static_cast<std::uint32_t*>(bits);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            // Four samples per pixel smooth the edges.
            int hits = 0;
            Rgb c{0, 0, 0};
            for (double sy : {0.25, 0.75})
                for (double sx : {0.25, 0.75})
                    if (auto p = pixel(index, x + sx, y + sy)) {
                        ++hits;
                        // The colour is not averaged: the last sample that hits decides it, and
                        // the number of hits sets only the alpha. Two red hits give 2 * 255 / 4 =
                        // 127, so the pixel is 0x7FEF4444.
                        c = *p;
                    }
            const std::uint32_t alpha = static_cast<std::uint32_t>(hits * 255 / 4);
            out[y * kSize + x] = hits == 0 ? 0
                                           : (alpha << 24) | (std::uint32_t{c.r} << 16) |
                                                 (std::uint32_t{c.g} << 8) | c.b;
        }
    }
    // What draws the icon without its alpha (a lower colour depth, an image list without
    // 32-bit colour) keeps the screen where a mask bit is set: set exactly where the picture
    // has no pixel. The rows of a monochrome bitmap's bits are padded to whole 16-bit words,
    // and a byte's highest bit is its leftmost pixel.
    constexpr int kMaskStride = (kSize + 15) / 16 * 2;
    // A row takes (32 + 15) / 16 * 2 = 4 bytes. Pixel x = 10, y = 1 is in byte 1 * 4 + 10 / 8 = 5,
    // at bit 0x80 >> 2 = 0x20.
    std::array<std::uint8_t, kMaskStride * kSize> mask_bits{};
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
            if ((out[y * kSize + x] >> 24) == 0)
                mask_bits[y * kMaskStride + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    HBITMAP mask = ::CreateBitmap(kSize, kSize, 1, 1, mask_bits.data());
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = colour;
    info.hbmMask = mask;
    // CreateIconIndirect copies both bitmaps, so they are deleted below whether or not it
    // succeeded.
    HICON icon = mask ? ::CreateIconIndirect(&info) : nullptr;
    ::DeleteObject(colour);
    if (mask) ::DeleteObject(mask);
    return icon;
}

// ------------------------------------------------------------------ icon

namespace {
// Together with the window this identifies the icon, so adding, modifying and deleting must all
// use the same value.
constexpr UINT kIconId = 1;
}

LRESULT CALLBACK TrayIcon::window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return ::DefWindowProcW(hwnd, msg, wparam, lparam);
    }
    // Null for messages that arrive before WM_NCCREATE and after the destructor has cleared it;
    // those get the default handling.
    auto* self = reinterpret_cast<TrayIcon*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self) {
        if (msg == tray_callback_message) {
            const UINT event = LOWORD(lparam);
            if (event == WM_LBUTTONUP || event == WM_RBUTTONUP || event == WM_CONTEXTMENU)
                self->open_menu();
            return 0;
        }
        // The test for 0 matters: until the message is registered the field is 0, which is also
        // the value of WM_NULL, the message open_menu posts to this window.
        if (self->taskbar_created_ != 0 && msg == self->taskbar_created_) {
            // The notification area was restarted: put the icon back.
            std::lock_guard lock(self->mutex_);
            self->added_ = false;
            (void)self->notify(NIM_ADD, self->picture_);
            return 0;
        }
    }
    return ::DefWindowProcW(hwnd, msg, wparam, lparam);
}

// The caller holds mutex_. Nothing goes out while removed_ is set, so remove must send its delete
// before setting the flag, and restore must clear it before adding.
bool TrayIcon::notify(DWORD message, HICON picture) {
    if (removed_) return false;
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd_;
    data.uID = kIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON;
    data.uCallbackMessage = tray_callback_message;
    data.hIcon = picture;
    const bool ok = notify_ ? notify_(message, data) : ::Shell_NotifyIconW(message, &data) != FALSE;
    if (ok && message == NIM_ADD) added_ = true;
    return ok;
}

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(
    const std::wstring& id, HICON picture, TrayMenu& menu,
    std::function<void(std::string_view)> on_item, NotifyIcon notify) {
    std::unique_ptr<TrayIcon> self(new TrayIcon(id, menu, std::move(on_item)));
    self->notify_ = std::move(notify);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &TrayIcon::window_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = self->class_name_.c_str();
    if (!::RegisterClassExW(&wc)) {
        const auto err = zorl::base::Win32Error::last();
        if (err.code != ERROR_CLASS_ALREADY_EXISTS)
            return std::unexpected(fmt::format("无法创建托盘图标：{}", err.describe()));
    }
    // A hidden top-level window: the menu needs one to own it and to take the foreground.
    self->hwnd_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, self->class_name_.c_str(), L"", WS_POPUP, 0,
                                    0, 0, 0, nullptr, nullptr, wc.hInstance, self.get());
    if (!self->hwnd_)
        return std::unexpected(
            fmt::format("无法创建托盘图标：{}", zorl::base::Win32Error::last().describe()));
    self->taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
    // The copy lets the caller destroy its own icon as soon as create returns.
    self->picture_ = picture ? ::CopyIcon(picture) : nullptr;
    // Declared after self, so on a failed add the lock is released before self is destroyed; the
    // destructor's remove locks the same non-recursive mutex.
    std::lock_guard lock(self->mutex_);
    if (!self->notify(NIM_ADD, self->picture_))
        return std::unexpected(std::string("无法创建托盘图标：系统通知区域拒绝了图标"));
    return self;
}

void TrayIcon::remove() {
    std::lock_guard lock(mutex_);
    if (added_) (void)notify(NIM_DELETE, nullptr);
    added_ = false;
    removed_ = true;
}

bool TrayIcon::restore() {
    std::lock_guard lock(mutex_);
    if (!removed_) return added_;
    removed_ = false;
    return notify(NIM_ADD, picture_);
}

TrayIcon::~TrayIcon() {
    // Called without the lock, which remove takes itself, and while the window that identifies the
    // icon still exists.
    remove();
    {
        std::lock_guard lock(mutex_);
        if (picture_) ::DestroyIcon(picture_);
        picture_ = nullptr;
    }
    if (hwnd_) {
        ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        ::DestroyWindow(hwnd_);
    }
    ::UnregisterClassW(class_name_.c_str(), ::GetModuleHandleW(nullptr));
}

bool TrayIcon::set_picture(HICON picture) {
    HICON copy = picture ? ::CopyIcon(picture) : nullptr;
    if (!copy) return false;
    std::lock_guard lock(mutex_);
    // A removed icon keeps the picture for when it is put back.
    const bool shown = !removed_ && notify(NIM_MODIFY, copy);
    // A refused picture is dropped and the old one stays current. While the icon is removed the
    // copy is stored below instead, yet the result is still false because nothing was shown.
    if (!shown && !removed_) {
        ::DestroyIcon(copy);
        return false;
    }
    if (picture_) ::DestroyIcon(picture_);
    picture_ = copy;
    return shown;
}

void TrayIcon::open_menu() {
    POINT at{};
    ::GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if its owner is in the foreground.
    ::SetForegroundWindow(hwnd_);
    // TPM_RETURNCMD makes the call return the chosen command instead of sending WM_COMMAND. It
    // dispatches messages until the menu closes, so mutex_ must not be held here: window_proc may
    // need it to put the icon back.
    const UINT command = static_cast<UINT>(
        ::TrackPopupMenu(menu_.handle(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y,
                         0, hwnd_, nullptr));
    ::PostMessageW(hwnd_, WM_NULL, 0, 0);
    // A dismissed menu gives command 0, for which id_of returns nothing. The view passed on refers
    // to the local id and is valid only during the call.
    if (auto id = menu_.id_of(command); id && on_item_) on_item_(*id);
}

// ------------------------------------------------------------------ tray

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(
    const std::wstring& id, const std::vector<TrayItem>& items, int picture,
    std::function<void(std::string_view)> on_item, NotifyIcon notify) {
    auto menu = TrayMenu::create(items);
    if (!menu) return std::unexpected(menu.error());
    HICON first = make_tray_picture(picture);
    auto icon = TrayIcon::create(id, first, **menu, std::move(on_item), std::move(notify));
    if (first) ::DestroyIcon(first);
    if (!icon) return std::unexpected(icon.error());
    // Moving the pointers leaves the menu object where it is, so the icon's reference to it stays
    // valid.
    return std::unique_ptr<Tray>(new Tray(std::move(*menu), std::move(*icon)));
}

bool Tray::set_picture(int index) {
    HICON picture = make_tray_picture(index);
    if (!picture) return false;
    const bool ok = icon_->set_picture(picture);
    ::DestroyIcon(picture);
    return ok;
}

}  // namespace zorl_cli::shell
