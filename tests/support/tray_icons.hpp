// The icons that the notification area of the test's display shows.
#pragma once

#include <windows.h>

namespace zorl::test {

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
