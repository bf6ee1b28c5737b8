// Where the install log goes, what a line looks like, and the copy made before an uninstall.
#include "src/installer/install_log.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/file.hpp"
#include "tests/installer/as_created.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli::install {
namespace {

using zorl::test::TempDir;

struct Places {
    TempDir dir;
    std::filesystem::path program_data = dir.path() / L"ProgramData";
    std::filesystem::path temp = dir.path() / L"Temp";
    std::filesystem::path main_log = program_data / L"zorl-cli" / L"logs" / L"install.log";
    std::filesystem::path shared_log = program_data / L"ZorlCli-install.log";
    std::filesystem::path temp_log = temp / L"zorl-cli-install.log";

    Places() {
        std::filesystem::create_directories(program_data);
        std::filesystem::create_directories(temp);
    }
    std::string notices;
    InstallLogPlaces places(bool elevated) {
        InstallLogPlaces p;
        p.elevated = elevated;
        p.program_data = program_data;
        p.temp_dir = temp;
        p.folder_security = testing::stored_as_created;
        p.notice = [this](std::string_view text) { notices += text; };
        return p;
    }
};

std::string contents(const std::filesystem::path& p) {
    auto text = zorl::base::read_file(p);
    return text ? *text : std::string("<missing>");
}

TEST(InstallLog, LinesAreTimeKeyValueAndAccumulateAcrossRuns) {
    Places w;
    {
        auto log = InstallLog::open(w.places(false));
        EXPECT_EQ(log.path(), w.temp_log);
        log.line("start", "args=--install 中文 路径");
    }
    {
        auto log = InstallLog::open(w.places(false));
        log.line("env", "x");
    }
    const std::string text = contents(w.temp_log);
    const std::regex shape(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} start args=--install 中文 路径\n)"
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} env x\n)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;
    EXPECT_FALSE(std::filesystem::exists(w.program_data / L"zorl-cli"));
}

TEST(InstallLog, ElevatedLogGoesToTheDataFolderElseToTheSharedFileElseToTemp) {
    Places w;
    {
        auto log = InstallLog::open(w.places(true));
        EXPECT_EQ(log.path(), w.main_log);
        log.line("start", "one");
    }
    EXPECT_NE(contents(w.main_log).find(" start one\n"), std::string::npos);

    // The data folder cannot be made: the shared file in ProgramData, created new and then
    // appended to while SYSTEM or the Administrators own it.
    auto places = w.places(true);
    places.ensure_log_dir = [](const std::filesystem::path&) -> std::expected<void, std::string> {
        return std::unexpected("创建日志目录失败");
    };
    bool admins_own_it = true;
    places.owned_by_admins = [&](HANDLE, const std::filesystem::path&) { return admins_own_it; };
    for (const char* value : {"two", "three"}) {
        auto log = InstallLog::open(places);
        EXPECT_EQ(log.path(), w.shared_log);
        log.line("start", value);
    }
    const std::string shared = contents(w.shared_log);
    EXPECT_NE(shared.find(" start two\n"), std::string::npos) << shared;
    EXPECT_NE(shared.find(" start three\n"), std::string::npos) << shared;

    // A shared file that someone else owns (planted by an ordinary user) is left alone.
    admins_own_it = false;
    {
        auto log = InstallLog::open(places);
        EXPECT_EQ(log.path(), w.temp_log);
        log.line("start", "four");
    }
    EXPECT_EQ(contents(w.shared_log), shared);
    EXPECT_NE(contents(w.temp_log).find(" start four\n"), std::string::npos);
}

// The data folder's log is reached through handles and used only when the data folder and its
// logs folder belong to SYSTEM or the Administrators: a folder an ordinary user planted in
// ProgramData before the first install (or its logs folder) is not written to at all, and a
// planted install.log that is a hard link to a file elsewhere is not written through. The run
// logs to the shared file in ProgramData instead and says so.
TEST(InstallLog, APlantedDataFolderOrLogIsNotWrittenToAndTheRunSaysWhere) {
    struct Case {
        const char* name;
        const wchar_t* planted;  // the folder whose descriptor is an ordinary user's
        bool hard_link;          // install.log is a second name of a file outside
        std::string reason;
    };
    const Case cases[] = {
        {"data folder of a user", L"zorl-cli", false,
         "数据目录的所有者不是 SYSTEM/Administrators，拒绝使用"},
        {"logs folder of a user", L"logs", false,
         "日志目录的所有者不是 SYSTEM/Administrators，拒绝使用"},
        {"install.log linked to a file outside", nullptr, true,
         "install.log 有多个硬链接，拒绝写入"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Places w;
        const auto logs = w.program_data / L"zorl-cli" / L"logs";
        // A planted data folder gets nothing made in it, not even the logs folder.
        const bool data_planted = c.planted && c.planted == std::wstring_view(L"zorl-cli");
        std::filesystem::create_directories(data_planted ? logs.parent_path() : logs);
        const auto outside = w.dir.path() / L"outside.txt";
        { std::ofstream(outside, std::ios::binary) << "outside"; }
        if (c.hard_link) {
            ASSERT_TRUE(::CreateHardLinkW(w.main_log.c_str(), outside.c_str(), nullptr));
        }
        auto places = w.places(true);
        if (c.planted)
            places.folder_security = [&](const std::filesystem::path& p)
                -> std::expected<zorl_service::acl::Descriptor, DWORD> {
                if (p.filename() == c.planted) return testing::planted_by_a_user();
                return testing::stored_as_created(p);
            };
        {
            auto log = InstallLog::open(places);
            EXPECT_EQ(log.path(), w.shared_log);
            log.line("start", "args=C:\\Users\\u\\Downloads\\pkg");
        }
        EXPECT_EQ(w.notices, "数据目录里的安装日志不可用（" + c.reason + "），改写到 " +
                                 zorl::base::path_to_utf8(w.shared_log) + "\n");
        const std::string shared = contents(w.shared_log);
        EXPECT_NE(shared.find(" log-fallback path=" + zorl::base::path_to_utf8(w.shared_log) +
                              " reason=" + c.reason + "\n"),
                  std::string::npos)
            << shared;
        EXPECT_NE(shared.find(" start args="), std::string::npos) << shared;
        EXPECT_EQ(contents(outside), "outside");
        if (!c.hard_link) {
            EXPECT_FALSE(std::filesystem::exists(w.main_log));
        }
        if (data_planted) {
            EXPECT_FALSE(std::filesystem::exists(logs));
        }
    }
}

// Where the system can make one, a logs folder that is a link is never followed; wine cannot.
TEST(InstallLog, ALogsFolderThatIsALinkIsNotFollowed) {
    Places w;
    std::filesystem::create_directories(w.program_data / L"zorl-cli");
    const auto elsewhere = w.dir.path() / L"elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::error_code ec;
    std::filesystem::create_directory_symlink(elsewhere, w.program_data / L"zorl-cli" / L"logs",
                                              ec);
    if (ec || !std::filesystem::is_symlink(w.program_data / L"zorl-cli" / L"logs", ec))
        GTEST_SKIP() << "wine made no directory link here";
    {
        auto log = InstallLog::open(w.places(true));
        EXPECT_EQ(log.path(), w.shared_log);
        log.line("start", "x");
    }
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_NE(w.notices.find("日志目录 是 reparse point，拒绝使用"), std::string::npos)
        << w.notices;
}

// Nothing can be opened anywhere: the lines are dropped and the first choice is reported.
TEST(InstallLog, WithoutAnyFileLinesAreDropped) {
    Places w;
    auto places = w.places(false);
    places.temp_dir = w.dir.path() / L"missing";
    auto log = InstallLog::open(places);
    EXPECT_EQ(log.path(), w.dir.path() / L"missing" / L"zorl-cli-install.log");
    log.line("start", "x");
    EXPECT_FALSE(std::filesystem::exists(log.path()));
}

TEST(InstallLog, CopyOutKeepsTheWholeLogAfterTheDataFolderIsGone) {
    Places w;
    auto places = w.places(true);
    // 2025-03-01 06:05:09 UTC: the name carries the local time, so only its shape is checked.
    places.clock = [] { return zorl::base::SystemTime(std::chrono::milliseconds(1740809109123)); };
    auto log = InstallLog::open(places);
    log.line("uninstall", "before");
    const auto copy = log.copy_out();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->parent_path(), w.program_data);
    EXPECT_TRUE(std::regex_match(copy->filename().wstring(),
                                 std::wregex(LR"(ZorlCli-uninstall-2025030\d-\d{6}\.log)")))
        << copy->filename();
    EXPECT_EQ(log.path(), *copy);
    ASSERT_TRUE(zorl::base::remove_tree(w.program_data / L"zorl-cli"));
    log.line("uninstall", "after");
    const std::string text = contents(*copy);
    EXPECT_NE(text.find(" uninstall before\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" uninstall after\n"), std::string::npos) << text;
}

// Any user may create files in ProgramData and the copy's name can be foreseen: a file planted
// there under that name is neither overwritten nor written to unless the administrators own it.
TEST(InstallLog, CopyOutRefusesAFileThatAnotherUserPlantedUnderItsName) {
    Places w;
    auto places = w.places(true);
    places.clock = [] { return zorl::base::SystemTime(std::chrono::milliseconds(1740809109123)); };
    bool admins_own_it = false;
    places.owned_by_admins = [&](HANDLE, const std::filesystem::path&) { return admins_own_it; };
    auto log = InstallLog::open(places);
    log.line("uninstall", "before");
    // The name this log's copy gets (the clock is fixed).
    auto named = InstallLog::open([&] {
        auto p = places;
        p.program_data = w.dir.path() / L"Probe";
        std::filesystem::create_directories(*p.program_data);
        return p;
    }());
    const auto name = named.copy_out()->filename();
    const auto planted = w.program_data / name;
    { std::ofstream(planted, std::ios::binary) << "planted"; }

    EXPECT_EQ(log.copy_out(), std::nullopt);
    EXPECT_EQ(contents(planted), "planted");
    EXPECT_EQ(log.path(), w.main_log);
    log.line("uninstall", "after");
    EXPECT_NE(contents(w.main_log).find(" uninstall after\n"), std::string::npos);

    // Owned by the administrators (an earlier run in the same second): the log is added to it.
    admins_own_it = true;
    const auto copy = log.copy_out();
    ASSERT_EQ(copy, planted);
    const std::string text = contents(planted);
    EXPECT_TRUE(text.starts_with("planted")) << text;
    EXPECT_NE(text.find(" uninstall after\n"), std::string::npos) << text;
    // A second copy in the same second is the file the log already goes to: what it held is
    // added once, and the copy ends.
    EXPECT_EQ(log.copy_out(), planted);
    EXPECT_EQ(contents(planted), text + text);
}

}  // namespace
}  // namespace zorl_cli::install
