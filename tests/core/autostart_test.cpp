/*
 * Checks autostart in two parts: the registry value that starts the application at login, and the
 * recognition of a process started that way. The fixture's RunEntry carries the key, the value
 * name and a callback for the executable path, so its tests use the real registry away from the
 * user's Run key. set_enabled writes or deletes the value, is_enabled compares it with the current
 * path, and sync_at_start corrects a text that no longer matches. The tests without the fixture
 * check the default entry and the markers that launched_by_login_item looks for.
 */
#include "src/core/autostart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/registry.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "tests/support/log_capture.hpp"
#include "zorl_build_config.hpp"

namespace zorl_cli::autostart {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zorl::base::registry::RegKey;

constexpr std::string_view kTarget = "zorl_cli_lib::autostart::windows_impl";

// A Run key of our own under HKCU\Software\zorl-cli-test-autostart-<pid>, deleted with everything
// in it when the test ends, and an executable path the test can move.
class AutostartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's keys.
        parent_ = L"Software\\zorl-cli-test-autostart-" + std::to_wstring(::GetCurrentProcessId());
        key_path_ = parent_ + L"\\Run";
        ASSERT_TRUE(RegKey::create(HKEY_CURRENT_USER, key_path_, KEY_ALL_ACCESS).has_value());
        entry_ = RunEntry{
            .root = HKEY_CURRENT_USER,
            .key_path = key_path_,
            .value_name = L"zorl-cli-test",
            .executable_path = [this]() -> std::expected<std::wstring, std::string> {
                // Runs at each call and reads exe_ through this, so a test moves the application
                // by assigning to exe_ and makes the lookup fail by clearing it. The entry and its
                // copies must not outlive the fixture.
                if (exe_.empty()) return std::unexpected("no path");
                return exe_;
            },
        };
    }
    void TearDown() override {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, parent_.c_str());
        ::RegDeleteKeyW(HKEY_CURRENT_USER, parent_.c_str());
    }

    // Goes around set_enabled, to plant data it would not produce. The size is in bytes and
    // includes the closing null: four characters give (4 + 1) * 2 = 10.
    void write_raw(DWORD type, const std::wstring& data) {
        const auto key = RegKey::open(HKEY_CURRENT_USER, key_path_, KEY_SET_VALUE);
        ASSERT_TRUE(key.has_value());
        ASSERT_EQ(::RegSetValueExW(key->get(), entry_.value_name.c_str(), 0, type,
                                   reinterpret_cast<const BYTE*>(data.c_str()),
                                   static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    std::wstring parent_;
    std::wstring key_path_;
    std::wstring exe_ = L"C:\\Program Files\\zorl-cli\\zorl-cli.exe";
    RunEntry entry_;
};

TEST_F(AutostartTest, EnableWritesTheQuotedPathAndDisableRemovesIt) {
    EXPECT_FALSE(is_enabled(entry_));
    ASSERT_TRUE(set_enabled(true, entry_).has_value());
    // The quotes matter because the path holds a space: an unquoted command line could be cut at
    // C:\Program.
    EXPECT_EQ(read_run_value(entry_), "\"C:\\Program Files\\zorl-cli\\zorl-cli.exe\"");
    EXPECT_TRUE(is_enabled(entry_));

    // Enabling again overwrites the value with the same data.
    ASSERT_TRUE(set_enabled(true, entry_).has_value());
    EXPECT_TRUE(is_enabled(entry_));

    ASSERT_TRUE(set_enabled(false, entry_).has_value());
    EXPECT_EQ(read_run_value(entry_), std::nullopt);
    EXPECT_FALSE(is_enabled(entry_));
    // Disabling with no value is a success too.
    EXPECT_TRUE(set_enabled(false, entry_).has_value());
}

TEST_F(AutostartTest, AMovedExecutableReadsAsOffUntilTheNextStartRepointsIt) {
    zorl::test::LogCapture capture;
    ASSERT_TRUE(set_enabled(true, entry_).has_value());
    exe_ = L"D:\\新位置\\zorl-cli.exe";
    // The value is still there but names the old path. On means that the text equals the quoted
    // current path, not just that a value exists.
    EXPECT_FALSE(is_enabled(entry_));

    sync_at_start(entry_);
    EXPECT_EQ(read_run_value(entry_), "\"D:\\新位置\\zorl-cli.exe\"");
    EXPECT_TRUE(is_enabled(entry_));
    EXPECT_EQ(capture.records_of(kTarget), (std::vector<zorl::test::CapturedRecord>{
                                               {zorl::base::log::Level::info, std::string(kTarget),
                                                "开机自启的启动项已指向新的应用位置"}}));

    // In line already: nothing is written and nothing logged.
    capture.clear();
    sync_at_start(entry_);
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(AutostartTest, AValueCarryingAnArgumentCountsAsOffAndIsRewritten) {
    // The same executable with an extra argument. The comparison covers the entire value, so the
    // argument makes it differ, and the start writes the bare quoted path back.
    write_raw(REG_SZ, L"\"C:\\Program Files\\zorl-cli\\zorl-cli.exe\" --autostart");
    EXPECT_FALSE(is_enabled(entry_));
    sync_at_start(entry_);
    EXPECT_EQ(read_run_value(entry_), "\"C:\\Program Files\\zorl-cli\\zorl-cli.exe\"");
    EXPECT_TRUE(is_enabled(entry_));
}

TEST_F(AutostartTest, SyncNeverCreatesAnAbsentValue) {
    zorl::test::LogCapture capture;
    // An absent value means off, so writing one here would turn autostart on without being asked.
    sync_at_start(entry_);
    EXPECT_EQ(read_run_value(entry_), std::nullopt);
    EXPECT_TRUE(capture.records().empty());
}

TEST_F(AutostartTest, AnUnknownExecutablePath) {
    ASSERT_TRUE(set_enabled(true, entry_).has_value());
    exe_.clear();
    // The value exists, so autostart counts as on, and the start leaves it alone.
    EXPECT_TRUE(is_enabled(entry_));
    sync_at_start(entry_);
    EXPECT_EQ(read_run_value(entry_), "\"C:\\Program Files\\zorl-cli\\zorl-cli.exe\"");

    // Without a path there is nothing to write, so enabling fails, and the callback's own text
    // follows the prefix.
    const auto failed = set_enabled(true, entry_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "定位应用可执行文件失败：no path");
}

TEST_F(AutostartTest, AValueThatIsNotTextReadsAsOff) {
    const auto key = RegKey::open(HKEY_CURRENT_USER, key_path_, KEY_SET_VALUE | KEY_QUERY_VALUE);
    ASSERT_TRUE(key.has_value());
    const DWORD number = 1;
    ASSERT_EQ(::RegSetValueExW(key->get(), entry_.value_name.c_str(), 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&number), sizeof number),
              ERROR_SUCCESS);
    // A value of another type reads like an absent one, which is why the start below does not
    // overwrite it.
    EXPECT_EQ(read_run_value(entry_), std::nullopt);
    EXPECT_FALSE(is_enabled(entry_));
    sync_at_start(entry_);  // off: left as it is
    DWORD type = 0;
    ASSERT_EQ(
        ::RegQueryValueExW(key->get(), entry_.value_name.c_str(), nullptr, &type, nullptr, nullptr),
        ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
}

TEST_F(AutostartTest, AMissingRunKeyIsNotCreated) {
    RunEntry missing = entry_;
    missing.key_path = parent_ + L"\\NoSuchKey";
    EXPECT_EQ(read_run_value(missing), std::nullopt);
    EXPECT_FALSE(is_enabled(missing));
    // Both directions need the key to open, so disabling fails here too, though a missing value in
    // an existing key counts as success. Error 2 is ERROR_FILE_NOT_FOUND.
    for (bool enabled : {true, false}) {
        const auto failed = set_enabled(enabled, missing);
        ASSERT_FALSE(failed.has_value());
        EXPECT_THAT(failed.error(), StartsWith("打不开启动项注册表："));
        EXPECT_THAT(failed.error(), HasSubstr("(os error 2)"));
    }
    sync_at_start(missing);
    const auto key = RegKey::open(HKEY_CURRENT_USER, missing.key_path, KEY_READ);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().code, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST(Autostart, TheDefaultEntryIsTheUsersRunValueNamedByTheApplicationIdentifier) {
    const RunEntry entry = default_entry();
    EXPECT_EQ(entry.root, HKEY_CURRENT_USER);
    EXPECT_EQ(entry.key_path, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    EXPECT_EQ(zorl::base::narrow(entry.value_name), zorl::build::app_identifier);
    // The callback gives the path of the running program, here the test program itself, so
    // renaming that program breaks the check. Nothing is written to the user's key.
    const auto exe = entry.executable_path();
    ASSERT_TRUE(exe.has_value());
    EXPECT_TRUE(exe->ends_with(L"core_tests.exe")) << zorl::base::narrow(*exe);
}

TEST(Autostart, LoginItemMarkers) {
    struct Case {
        std::optional<std::wstring> variable;
        std::vector<std::wstring> arguments;
        bool expected;
    };
    const std::wstring exe = L"C:\\zorl-cli.exe";
    // Either marker is enough: the variable with exactly the text 1, or an argument after the
    // program path that equals --autostart. Other letter case, spaces and suffixes do not match.
    // In the last row the variable says 0 and the argument still decides.
    const std::vector<Case> cases = {
        {std::nullopt, {exe}, false},
        {L"1", {exe}, true},
        {L"true", {exe}, false},
        {L"01", {exe}, false},
        {L"1 ", {exe}, false},
        {L"", {exe}, false},
        {std::nullopt, {exe, L"--autostart"}, true},
        {std::nullopt, {exe, L"--other", L"--autostart"}, true},
        {std::nullopt, {exe, L"--autostart=1"}, false},
        {std::nullopt, {exe, L"--AUTOSTART"}, false},
        {std::nullopt, {L"--autostart"}, false},  // the program path itself does not count
        {std::nullopt, {}, false},
        {L"0", {exe, L"--autostart"}, true},
    };
    for (const auto& c : cases) {
        std::optional<std::wstring_view> variable;
        if (c.variable) variable = *c.variable;
        EXPECT_EQ(launched_by_login_item(variable, c.arguments), c.expected)
            << zorl::base::narrow(c.variable.value_or(L"<unset>")) << " / " << c.arguments.size()
            << " arguments";
    }
}

TEST(Autostart, LoginItemReadsTheEnvironmentOfThisProcess) {
    ASSERT_TRUE(::SetEnvironmentVariableW(L"ZORL_CLI_AUTOSTART", L"1"));
    EXPECT_TRUE(launched_by_login_item());
    ASSERT_TRUE(::SetEnvironmentVariableW(L"ZORL_CLI_AUTOSTART", L"true"));
    EXPECT_FALSE(launched_by_login_item());
    // A null value deletes the variable, so it does not reach later tests in this process. The
    // result also needs a test command line without --autostart.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"ZORL_CLI_AUTOSTART", nullptr));
    EXPECT_FALSE(launched_by_login_item());
}

}  // namespace
}  // namespace zorl_cli::autostart
