// The tray against a notification area that the test holds up or records (its icon needs a
// top-level window, so a display).
#include "src/shell/tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zorl_cli::shell::Tray;

const std::vector<zorl_cli::shell::TrayItem> kItems = {{"tray-status", "未连接", false},
                                                       {"tray-show", "显示主界面", true},
                                                       {"tray-connect", "连接", true},
                                                       {"tray-disconnect", "断开", true},
                                                       {"tray-quit", "退出", true}};

// A notification area that records every call and can hold up picture changes.
struct Area {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DWORD> calls;
    bool hold_changes = false;
    bool inside_change = false;

    zorl_cli::shell::NotifyIcon notify() {
        return [this](DWORD message, NOTIFYICONDATAW&) {
            std::unique_lock lock(mutex);
            calls.push_back(message);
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

}  // namespace
