/*
 * Checks how the auto-connect setting travels between settings.json and memory, and which kernel
 * executable kernel_path picks. The settings tests run load() on a real temporary folder, change
 * the value through the store, then compare the file's text or load the folder again. Log output
 * is captured alongside, which tells a silent default from one that came with a warning. The
 * kernel tests put small files in a temporary folder, set an environment variable and compare the
 * path that comes back.
 */
#include "src/core/app_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli::app_settings {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using zorl::test::LogCapture;
using zorl::test::ScopedEnv;
using zorl::test::TempDir;

// Captured records are filtered by this target. If the settings code logged under another one,
// tests that expect a warning would fail, but checks for an empty list would still pass.
constexpr std::string_view kTarget = "zorl_cli_lib::app_settings";

std::string read_text(const fs::path& p) {
    auto bytes = zorl::base::read_file(p);
    return bytes ? *bytes : std::string("<missing>");
}

TEST(AppSettings, SavesAtomicallyAndReadsBack) {
    TempDir dir;
    LogCapture capture;
    {
        SettingsStore store = load(dir.path());
        EXPECT_FALSE(auto_connect(store));
        EXPECT_FALSE(fs::exists(dir.path() / "settings.json"));  // reading creates nothing
        ASSERT_TRUE(set_auto_connect(store, true).has_value());
        EXPECT_TRUE(auto_connect(store));
    }
    // Compared byte for byte: two spaces of indent, and no line break after the closing brace.
    EXPECT_EQ(read_text(dir.path() / "settings.json"), "{\n  \"auto_connect\": true\n}");
    // Only the file is left: the temporary file was renamed over it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"settings.json"});

    // The first store went out of scope with the block above, so the value seen here has to come
    // from the file.
    SettingsStore again = load(dir.path());
    EXPECT_TRUE(auto_connect(again));
    ASSERT_TRUE(set_auto_connect(again, false).has_value());
    EXPECT_EQ(read_text(dir.path() / "settings.json"), "{\n  \"auto_connect\": false\n}");
    EXPECT_FALSE(auto_connect(load(dir.path())));
    EXPECT_TRUE(capture.records_of(kTarget).empty());  // a missing file is no warning
}

TEST(AppSettings, ReadingRules) {
    struct Case {
        std::string content;
        bool expected;
        std::optional<std::string> warning;  // the error text in the warning, when one is logged
    };
    // Columns count from 1 and point at the last character read. In {"auto_connect": 1} the key
    // with its quotes fills columns 2 to 15, the colon is 16, the space 17 and the number 18. A
    // repeated key is reported at its closing quote, here column 37.
    const std::vector<Case> cases = {
        {"{}", false, std::nullopt},
        {"  {\"auto_connect\": true}\n", true, std::nullopt},
        {"{\"auto_connect\": true, \"theme\": \"dark\"}", true, std::nullopt},
        {"{\"theme\": {\"nested\": [1, 2]}, \"auto_connect\": true}", true, std::nullopt},
        {"{\"auto_connect\": 1}", false,
         "invalid type: integer `1`, expected a boolean at line 1 column 18"},
        {"{\"auto_connect\": true, \"auto_connect\": false}", false,
         "duplicate field `auto_connect` at line 1 column 37"},
        {"", false, "EOF while parsing a value at line 1 column 0"},
        {"[true]", false, "invalid type: sequence, expected struct AppSettings at line 1 column 1"},
        {"true", false,
         "invalid type: boolean `true`, expected struct AppSettings at line 1 column 4"},
        {"{\"auto_connect\": true} x", false, "trailing characters at line 1 column 24"},
        {"{\"auto_connect\": null}", false,
         "invalid type: null, expected a boolean at line 1 column 21"},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder and capture, so a warning from one content can't be
        // counted for the next.
        TempDir dir;
        dir.write("settings.json", c.content);
        LogCapture capture;
        SettingsStore store = load(dir.path());
        EXPECT_EQ(auto_connect(store), c.expected) << c.content;
        const auto logged = capture.records_of(kTarget);
        if (c.warning) {
            ASSERT_EQ(logged.size(), 1u) << c.content;
            EXPECT_EQ(logged[0].level, zorl::base::log::Level::warn);
            EXPECT_EQ(logged[0].message, "设置文件读不了，使用默认值：" + *c.warning) << c.content;
        } else {
            EXPECT_TRUE(logged.empty()) << c.content;
        }
        // A bad file is left as it is.
        EXPECT_EQ(read_text(dir.path() / "settings.json"), c.content);
    }
}

TEST(AppSettings, AFileThatCannotBeReadGivesTheDefaultsAndAWarning) {
    TempDir dir;
    fs::create_directory(dir.path() / "settings.json");  // a folder where the file should be
    LogCapture capture;
    SettingsStore store = load(dir.path());
    EXPECT_FALSE(auto_connect(store));
    const auto logged = capture.records_of(kTarget);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0].message, StartsWith("设置文件读不了，使用默认值："));
    EXPECT_THAT(logged[0].message, ::testing::HasSubstr("(os error"));
}

TEST(AppSettings, AFailedSaveKeepsTheOldValue) {
    TempDir dir;
    // Loading from an absent folder succeeds, as it does for a missing file. The failure shows up
    // at the first save, which does not create the folder.
    SettingsStore store = load(dir.path() / "missing");
    const auto failed = set_auto_connect(store, true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code(), "INTERNAL");
    EXPECT_THAT(failed.error().message(), StartsWith("设置保存失败："));
    // Windows error 3 is ERROR_PATH_NOT_FOUND: the folder is absent, not just the file, which
    // would give 2.
    EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("(os error 3)"));
    EXPECT_EQ(failed.error().reason(), "");
    EXPECT_EQ(failed.error().hint(), "检查应用数据目录的权限后重试。");
    // The value in memory may change with a successful save alone; otherwise the store would
    // report a setting that is lost at the next start.
    EXPECT_FALSE(auto_connect(store));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(AppSettings, SavesFromManyThreadsLeaveOneCompleteFile) {
    TempDir dir;
    SettingsStore store = load(dir.path());
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // i is copied because the loop goes on changing it while the thread runs; the store is
        // shared by reference. With (i + k) % 2, thread 0 starts with true and thread 1 with
        // false, so neighbouring threads save opposite values.
        threads.emplace_back([&, i] {
            for (int k = 0; k < 10; ++k)
                EXPECT_TRUE(set_auto_connect(store, (i + k) % 2 == 0).has_value());
        });
    }
    for (auto& t : threads) t.join();
    // The file holds the value in memory: saves never interleave with the change in memory.
    EXPECT_EQ(auto_connect(load(dir.path())), auto_connect(store));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

class KernelPathTest : public ::testing::Test {
  protected:
    fs::path packaged() const { return dir_.path() / "runtime" / "sing-box.exe"; }
    fs::path fallback() const { return dir_.path() / "data" / "bin" / "sing-box.exe"; }
    fs::path data() const { return dir_.path() / "data"; }
    // Creates the parent folders too and returns its argument, so a test can create a file and
    // name it in one step. Two bytes are enough, as the kernel is located here and not run.
    fs::path make_file(const fs::path& p) const {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << "MZ";
        return p;
    }
    TempDir dir_;
};

TEST_F(KernelPathTest, ThePackagedKernelComesFirst) {
    make_file(packaged());
    make_file(fallback());
    const fs::path other = make_file(dir_.path() / "other" / "sing-box.exe");
    // With a file in each of the three places, the result shows the order of preference and not
    // just what was found.
    ScopedEnv env(L"ZORL_CLI_SING_BOX", other.wstring());
    EXPECT_EQ(kernel_path(packaged(), data()), packaged());
}

TEST_F(KernelPathTest, TheVariableNamesTheKernelWhenNoneIsPackaged) {
    make_file(fallback());
    // The name differs from sing-box.exe, so this also shows that the variable's path is not
    // matched by file name. The fallback exists and loses.
    const fs::path other = make_file(dir_.path() / "other" / "my-sing-box.exe");
    ScopedEnv env(L"ZORL_CLI_SING_BOX", other.wstring());
    EXPECT_EQ(kernel_path(packaged(), data()), other);
}

TEST_F(KernelPathTest, AnUnusableVariableFallsBackToTheBinFolder) {
    make_file(fallback());
    fs::create_directories(packaged());  // a folder of that name is not a kernel
    // Unset, empty, a folder, and a path with nothing at it. Each must be passed over, down to the
    // file in data/bin.
    const std::vector<std::optional<std::wstring>> values = {
        std::nullopt, L"", (dir_.path() / "other").wstring(), (dir_.path() / "none.exe").wstring()};
    fs::create_directories(dir_.path() / "other");
    for (const auto& value : values) {
        ScopedEnv env(L"ZORL_CLI_SING_BOX", value);
        EXPECT_EQ(kernel_path(packaged(), data()), fallback());
    }
}

TEST_F(KernelPathTest, NoKernelAnywhere) {
    ScopedEnv env(L"ZORL_CLI_SING_BOX", std::nullopt);
    EXPECT_EQ(kernel_path(packaged(), data()), std::nullopt);
    // The variable is read at every call.
    const fs::path other = make_file(dir_.path() / "late.exe");
    ::SetEnvironmentVariableW(L"ZORL_CLI_SING_BOX", other.c_str());
    // Nothing from the first call may be remembered: the same arguments gave no path a moment ago.
    EXPECT_EQ(kernel_path(packaged(), data()), other);
}

}  // namespace
}  // namespace zorl_cli::app_settings
