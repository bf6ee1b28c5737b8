// The tray against a notification area that the test holds up or records (its icon needs a
// top-level window, so a display).
#include "src/shell/tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/tray_icons.hpp"

namespace {

using namespace std::chrono_literals;
using zorl_cli::shell::Tray;

const std::vector<zorl_cli::shell::TrayItem> kItems = {{"tray-status", "未连接", false},
                                                       {"tray-show", "显示主界面", true},
                                                       {"tray-connect", "连接", true},
                                                       {"tray-disconnect", "断开", true},
                                                       {"tray-quit", "退出", true}};

// The colour (0xRRGGBB) of the first fully opaque pixel of `icon`; -1 when it has none.
long opaque_colour(HICON icon) {
    ICONINFO info{};
    if (!icon || !::GetIconInfo(icon, &info)) return -1;
    const auto pixels = zorl::test::picture_pixels(info.hbmColor);
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    for (const auto p : pixels)
        if ((p >> 24) == 0xFF) return static_cast<long>(p & 0xFFFFFF);
    return -1;
}

// A notification area that records every call and can hold up picture changes.
struct Area {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DWORD> calls;
    std::vector<long> added_colours;  // the picture of each NIM_ADD
    bool hold_changes = false;
    bool inside_change = false;

    zorl_cli::shell::NotifyIcon notify() {
        return [this](DWORD message, NOTIFYICONDATAW& data) {
            std::unique_lock lock(mutex);
            calls.push_back(message);
            if (message == NIM_ADD) added_colours.push_back(opaque_colour(data.hIcon));
            if (message == NIM_MODIFY) {
                inside_change = true;
                changed.notify_all();
                changed.wait(lock, [&] { return !hold_changes; });
                inside_change = false;
            }
            return true;
        };
    }
    void release() {
        std::lock_guard lock(mutex);
        hold_changes = false;
        changed.notify_all();
    }
};

TEST(Tray, MenuChangesNeverWaitOnAPictureChangeHeldUpInTheNotificationArea) {
    Area area;
    auto tray = Tray::create(L"zorl-test-tray-held", kItems, 0, {}, area.notify());
    ASSERT_TRUE(tray) << tray.error();
    area.hold_changes = true;
    std::thread job([&] { EXPECT_TRUE((*tray)->set_picture(1)); });
    {
        std::unique_lock lock(area.mutex);
        ASSERT_TRUE(area.changed.wait_for(lock, 5s, [&] { return area.inside_change; }));
    }

    // What the state hook does meanwhile comes back at once.
    auto menu_changes = std::async(std::launch::async, [&] {
        return (*tray)->set_text("tray-status", "已连接") &&
               (*tray)->set_enabled("tray-connect", false) &&
               (*tray)->set_enabled("tray-disconnect", true);
    });
    const bool back_at_once = menu_changes.wait_for(500ms) == std::future_status::ready;
    area.release();
    job.join();
    EXPECT_TRUE(back_at_once);
    EXPECT_TRUE(menu_changes.get());
}

TEST(Tray, ARemovedIconLeavesTheAreaOnceAndTakesNoFurtherPicture) {
    Area area;
    {
        auto tray = Tray::create(L"zorl-test-tray-removed", kItems, 0, {}, area.notify());
        ASSERT_TRUE(tray) << tray.error();
        EXPECT_TRUE((*tray)->set_picture(2));
        (*tray)->remove();
        (*tray)->remove();
        EXPECT_FALSE((*tray)->set_picture(1));
        // The menu still answers: a late state changes it harmlessly.
        EXPECT_TRUE((*tray)->set_text("tray-status", "未连接"));
    }
    EXPECT_EQ(area.calls, (std::vector<DWORD>{NIM_ADD, NIM_MODIFY, NIM_DELETE}));
}

TEST(Tray, ARemovedIconComesBackWithThePictureOfTheLatestState) {
    Area area;
    {
        auto tray = Tray::create(L"zorl-test-tray-restored", kItems, 0, {}, area.notify());
        ASSERT_TRUE(tray) << tray.error();
        (*tray)->remove();
        // A state published meanwhile is not shown, but its picture is kept.
        EXPECT_FALSE((*tray)->set_picture(2));
        EXPECT_TRUE((*tray)->restore());
        EXPECT_TRUE((*tray)->restore());  // once back, it stays
        EXPECT_TRUE((*tray)->set_picture(1));
        // It can leave again, as at the exit that follows.
        (*tray)->remove();
    }
    EXPECT_EQ(area.calls,
              (std::vector<DWORD>{NIM_ADD, NIM_DELETE, NIM_ADD, NIM_MODIFY, NIM_DELETE}));
    // The grey shield at first, the red triangle of the failed state when it came back.
    EXPECT_EQ(area.added_colours, (std::vector<long>{0x94A3B8, 0xEF4444}));
}

}  // namespace
