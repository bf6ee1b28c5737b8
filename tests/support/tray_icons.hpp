// The icons that the notification area of the test's display shows, and the pixels of the
// tray's pictures.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace zorl::test {

// A 32 × 32 bitmap (a tray picture's colour or mask) read back as top-down 0xAARRGGBB
// pixels; empty when it has another size or cannot be read.
inline std::vector<std::uint32_t> picture_pixels(HBITMAP bitmap) {
    BITMAP bm{};
    if (!::GetObjectW(bitmap, sizeof bm, &bm) || bm.bmWidth != 32 || bm.bmHeight != 32) return {};
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = 32;
    bi.bmiHeader.biHeight = -32;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    std::vector<std::uint32_t> pixels(32 * 32);
    HDC dc = ::CreateCompatibleDC(nullptr);
    const int rows = ::GetDIBits(dc, bitmap, 0, 32, pixels.data(), &bi, DIB_RGB_COLORS);
    ::DeleteDC(dc);
    if (rows != 32) return {};
    return pixels;
}

// With no tray on the display, wine shows each icon as a window of the class
// "__winex11_tray_icon" inside a tray window of its own.
inline int tray_icons() {
    int count = 0;
    for (HWND tray = nullptr;
         (tray = ::FindWindowExW(nullptr, tray, L"__winex11_standalone_tray", nullptr));)
        for (HWND icon = nullptr;
             (icon = ::FindWindowExW(tray, icon, L"__winex11_tray_icon", nullptr));)
            ++count;
    return count;
}

}  // namespace zorl::test
