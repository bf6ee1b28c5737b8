#include "src/commands/settings_commands.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.hpp"
#include "base/registry.hpp"
#include "src/commands/dispatcher.hpp"
#include "tests/commands/command_rig.hpp"
#include "tests/support/log_capture.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli::commands {
namespace {

using zorl::base::registry::RegKey;
using Json = nlohmann::ordered_json;

// A Run key of the test's own under HKCU, removed with its content at the end, and an
// executable path the test chooses.
class SettingsCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        parent_ = L"Software\\zorl-cli-test-settings-" + std::to_wstring(::GetCurrentProcessId());
        ASSERT_TRUE(RegKey::create(HKEY_CURRENT_USER, parent_ + L"\\Run", KEY_ALL_ACCESS));
        entry_ = autostart::RunEntry{
            .root = HKEY_CURRENT_USER,
            .key_path = parent_ + L"\\Run",
            .value_name = L"zorl-cli-test",
            .executable_path = [this]() -> std::expected<std::wstring, std::string> {
                if (exe_.empty()) return std::unexpected("没有路径");
                return exe_;
            },
        };
    }
    void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, parent_.c_str()); }

    std::vector<std::string> settings_lines() const {
        std::vector<std::string> out;
        for (const auto& r : logs_.records_of("zorl_cli_lib::settings")) out.push_back(r.message);
        return out;
    }

    zorl::test::CommandRig rig;
    zorl::test::LogCapture logs_;
    std::wstring parent_;
    std::wstring exe_ = L"C:\\Program Files\\zorl-cli\\zorl-cli.exe";
    autostart::RunEntry entry_;
};

TEST_F(SettingsCommands, SettingsGetReportsEveryFieldInOrder) {
    SettingsInfo info = settings_get(*rig.state, entry_);
    EXPECT_EQ(info.version, zorl::build::version);
    EXPECT_EQ(info.identifier, zorl::build::app_identifier);
    EXPECT_FALSE(info.autostart);
    EXPECT_FALSE(info.auto_connect);
    // No helper service is installed in the test prefix.
    EXPECT_EQ(info.helper_status, "not_registered");
    EXPECT_EQ(info.to_json().dump(), Json({{"version", zorl::build::version},
                                           {"identifier", zorl::build::app_identifier},
                                           {"autostart", false},
                                           {"auto_connect", false},
                                           {"helper_status", "not_registered"}})
                                         .dump());

    ASSERT_TRUE(settings_set_autostart(true, entry_));
    ASSERT_TRUE(settings_set_auto_connect(*rig.state, true));
    info = settings_get(*rig.state, entry_);
    EXPECT_TRUE(info.autostart);
    EXPECT_TRUE(info.auto_connect);

    // The client moved: the value names another path and reads as off until rewritten.
    exe_ = L"D:\\elsewhere\\zorl-cli.exe";
    EXPECT_FALSE(settings_get(*rig.state, entry_).autostart);
    ASSERT_TRUE(settings_set_autostart(true, entry_));
    EXPECT_TRUE(settings_get(*rig.state, entry_).autostart);
}

TEST_F(SettingsCommands, HelperStatusNamesByIndex) {
    const std::pair<zorl_tun::HelperStatus, std::string_view> cases[] = {
        {zorl_tun::HelperStatus::not_registered, "not_registered"},
        {zorl_tun::HelperStatus::requires_approval, "requires_approval"},
        {zorl_tun::HelperStatus::enabled, "enabled"},
        {zorl_tun::HelperStatus::not_found, "not_found"},
        {zorl_tun::HelperStatus::unsupported, "unsupported"},
    };
    for (const auto& [status, name] : cases) EXPECT_EQ(helper_status_name(status), name);
    // Without a TUN session the helper reads as not registered; the record keeps all keys.
    const SettingsInfo info = settings::info(rig.state->settings, nullptr, entry_);
    EXPECT_EQ(info.helper_status, "not_registered");
    EXPECT_EQ(info.to_json().size(), 5u);
}

TEST_F(SettingsCommands, AutostartOnOffAndItsFailures) {
    ASSERT_TRUE(settings_set_autostart(true, entry_));
    EXPECT_EQ(autostart::read_run_value(entry_), "\"C:\\Program Files\\zorl-cli\\zorl-cli.exe\"");
    ASSERT_TRUE(settings_set_autostart(false, entry_));
    EXPECT_EQ(autostart::read_run_value(entry_), std::nullopt);
    // Off when it is off already: still a success with its log line.
    ASSERT_TRUE(settings_set_autostart(false, entry_));
    EXPECT_EQ(settings_lines(), (std::vector<std::string>{"开机自启 -> true", "开机自启 -> false",
                                                          "开机自启 -> false"}));

    // The executable cannot be located: AUTOSTART_FAILED with the step's text, nothing logged.
    logs_.clear();
    exe_.clear();
    auto failed = settings_set_autostart(true, entry_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_json().dump(),
              Json({{"code", "AUTOSTART_FAILED"},
                    {"message", "没能修改开机自启：定位应用可执行文件失败：没有路径"},
                    {"reason", ""},
                    {"hint", "到「系统设置 › 通用 › 登录项与扩展」里手动调整。"}})
                  .dump());
    EXPECT_TRUE(settings_lines().empty());
    EXPECT_EQ(autostart::read_run_value(entry_), std::nullopt);

    // The Run key cannot be opened for writing (a value stands where the key should be).
    autostart::RunEntry broken = entry_;
    broken.key_path = parent_ + L"\\Run\\zorl-cli-test\\deeper";
    exe_ = L"C:\\zorl-cli.exe";
    failed = settings_set_autostart(true, broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "AUTOSTART_FAILED");
    EXPECT_TRUE(failed.error().message().starts_with("没能修改开机自启：打不开启动项注册表："))
        << failed.error().message();
}

TEST_F(SettingsCommands, AutoConnectIsSavedBeforeItChanges) {
    ASSERT_TRUE(settings_set_auto_connect(*rig.state, true));
    auto text = zorl::base::read_file(rig.state->data_dir / L"settings.json");
    ASSERT_TRUE(text);
    EXPECT_EQ(nlohmann::json::parse(*text)["auto_connect"], true);
    EXPECT_EQ(settings_lines(), (std::vector<std::string>{"启动时自动连接 -> true"}));

    // settings.json cannot be written (a folder stands in its place): INTERNAL, and the old
    // value stays in memory.
    std::filesystem::remove(rig.state->data_dir / L"settings.json");
    std::filesystem::create_directory(rig.state->data_dir / L"settings.json");
    logs_.clear();
    auto failed = settings_set_auto_connect(*rig.state, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "INTERNAL");
    EXPECT_TRUE(failed.error().message().starts_with("设置保存失败：")) << failed.error().message();
    EXPECT_EQ(failed.error().hint(), "检查应用数据目录的权限后重试。");
    EXPECT_TRUE(settings_lines().empty());
    EXPECT_TRUE(settings_get(*rig.state, entry_).auto_connect);
}

// Through the dispatcher, on the prefix's real Run key: the value named by the application
// identifier and the test program's own path. The value is removed again at the end.
TEST_F(SettingsCommands, DispatchedOnTheRealRunKey) {
    struct Restore {
        ~Restore() { (void)autostart::set_enabled(false); }
    } restore;
    const auto call = [&](std::string_view name, const nlohmann::json& args) {
        return dispatch(rig.sink, *rig.state, name, args);
    };
    auto out = call("settings_set_autostart", {{"enabled", true}});
    ASSERT_TRUE(out) << out.error().dump();
    EXPECT_TRUE(out->is_null());
    auto info = call("settings_get", nlohmann::json::object());
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["autostart"], true);
    EXPECT_EQ(info->begin().key(), "version");

    ASSERT_TRUE(call("settings_set_autostart", {{"enabled", false}}));
    EXPECT_EQ(autostart::read_run_value(), std::nullopt);
    EXPECT_EQ((*call("settings_get", nlohmann::json::object()))["autostart"], false);

    out = call("settings_set_auto_connect", {{"enabled", true}});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->is_null());
    EXPECT_EQ((*call("settings_get", nlohmann::json::object()))["auto_connect"], true);

    const auto login = call("settings_open_login_items", nlohmann::json::object());
    ASSERT_TRUE(login);
    EXPECT_TRUE(login->is_null());
    EXPECT_TRUE(rig.sink.events().empty());
}

}  // namespace
}  // namespace zorl_cli::commands
