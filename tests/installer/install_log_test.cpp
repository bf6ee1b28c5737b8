// Where the install log goes, what a line looks like, and the copy made before an uninstall.
#include "src/installer/install_log.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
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

    // The logs folder cannot be made: a file in ProgramData that the run creates, for the
    // administrators only. A file already there under that name, even one an earlier run made,
    // is never written to (any user may put one in place there): the next run's file gets a
    // name of its own.
    auto places = w.places(true);
    places.ensure_log_dir = [](const std::filesystem::path&) -> std::expected<void, std::string> {
        return std::unexpected("创建日志目录失败");
    };
    std::filesystem::path second;
    {
        auto log = InstallLog::open(places);
        EXPECT_EQ(log.path(), w.shared_log);
        log.line("start", "two");
    }
    const std::string shared = contents(w.shared_log);
    {
        auto log = InstallLog::open(places);
        second = log.path();
        log.line("start", "three");
    }
    EXPECT_EQ(second.parent_path(), w.program_data);
    EXPECT_TRUE(std::regex_match(second.filename().wstring(),
                                 std::wregex(LR"(ZorlCli-install-[0-9a-f]{8}\.log)")))
        << second.filename();
    EXPECT_NE(shared.find(" start two\n"), std::string::npos) << shared;
    EXPECT_EQ(contents(w.shared_log), shared);
    EXPECT_NE(contents(second).find(" start three\n"), std::string::npos);
    EXPECT_NE(w.notices.find("），改写到 " + zorl::base::path_to_utf8(second) + "\n"),
              std::string::npos)
        << w.notices;
    EXPECT_NE(contents(second).find(" log-fallback path=" + zorl::base::path_to_utf8(second) +
                                    " reason=创建日志目录失败\n"),
              std::string::npos);

    // Nothing can be created in ProgramData: the temporary folder.
    places.program_data = w.dir.path() / L"missing";
    {
        auto log = InstallLog::open(places);
        EXPECT_EQ(log.path(), w.temp_log);
        log.line("start", "four");
    }
    EXPECT_NE(contents(w.temp_log).find(" start four\n"), std::string::npos);
}

// The data folder's log is reached through handles and used only when the data folder and its
// logs folder belong to SYSTEM or the Administrators: a folder an ordinary user planted in
// ProgramData before the first install (or its logs folder), or one that is another user's
// when the log has just made it (someone made it first), is not written to at all, and nothing
// is made in it; a planted install.log that is a hard link to a file elsewhere is not written
// through. The run logs to a file of its own in ProgramData instead and says so.
TEST(InstallLog, APlantedDataFolderOrLogIsNotWrittenToAndTheRunSaysWhere) {
    struct Case {
        const char* name;
        std::function<void(Places&)> arrange;
        const wchar_t* planted;  // the folder whose descriptor is an ordinary user's
        std::string reason;
        bool logs_made;  // whether the data folder may hold a logs folder afterwards
    };
    const auto data_folder = [](Places& w) {
        std::filesystem::create_directories(w.program_data / L"zorl-cli");
    };
    const auto logs_folder = [](Places& w) {
        std::filesystem::create_directories(w.program_data / L"zorl-cli" / L"logs");
    };
    const Case cases[] = {
        {"data folder of a user", data_folder, L"zorl-cli",
         "数据目录的所有者不是 SYSTEM/Administrators，拒绝使用", false},
        {"data folder another user made first", [](Places&) {}, L"zorl-cli",
         "数据目录的所有者不是 SYSTEM/Administrators，拒绝使用", false},
        {"file in place of the data folder",
         [](Places& w) { std::ofstream(w.program_data / L"zorl-cli") << "file"; }, nullptr,
         "数据目录不是目录，拒绝使用", false},
        {"logs folder of a user", logs_folder, L"logs",
         "日志目录的所有者不是 SYSTEM/Administrators，拒绝使用", true},
        {"file in place of the logs folder",
         [&](Places& w) {
             data_folder(w);
             std::ofstream(w.program_data / L"zorl-cli" / L"logs") << "file";
         },
         nullptr, "日志目录不是目录，拒绝使用", false},
        {"install.log linked to a file outside",
         [&](Places& w) {
             logs_folder(w);
             ASSERT_TRUE(::CreateHardLinkW(w.main_log.c_str(),
                                           (w.dir.path() / L"outside.txt").c_str(), nullptr));
         },
         nullptr, "install.log 有多个硬链接，拒绝写入", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Places w;
        const auto logs = w.program_data / L"zorl-cli" / L"logs";
        const auto outside = w.dir.path() / L"outside.txt";
        { std::ofstream(outside, std::ios::binary) << "outside"; }
        c.arrange(w);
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
        if (c.logs_made) {
            EXPECT_EQ(contents(w.main_log).find(" start "), std::string::npos);
        } else {
            EXPECT_FALSE(std::filesystem::is_directory(logs));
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

// Where the system can make one, a link under the shared file's name is never followed either:
// the log goes to the temporary folder; wine makes no link.
TEST(InstallLog, ALinkUnderTheSharedNameSendsTheLogToTheTemporaryFolder) {
    Places w;
    const auto outside = w.dir.path() / L"outside.txt";
    { std::ofstream(outside, std::ios::binary) << "outside"; }
    std::error_code ec;
    std::filesystem::create_symlink(outside, w.shared_log, ec);
    if (ec || !std::filesystem::is_symlink(w.shared_log, ec))
        GTEST_SKIP() << "wine made no file link here";
    auto places = w.places(true);
    places.ensure_log_dir = [](const std::filesystem::path&) -> std::expected<void, std::string> {
        return std::unexpected("创建日志目录失败");
    };
    {
        auto log = InstallLog::open(places);
        EXPECT_EQ(log.path(), w.temp_log);
        log.line("start", "x");
    }
    EXPECT_EQ(contents(outside), "outside");
    EXPECT_NE(contents(w.temp_log).find(" start x\n"), std::string::npos);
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

// Any user may create files in ProgramData and the copy's name can be foreseen: a file put there
// under that name, whoever owns it, is neither overwritten nor written to; the copy is a new file
// of its own, and so is a second copy made within the same second.
TEST(InstallLog, CopyOutNeverWritesToAFileAlreadyUnderItsName) {
    Places w;
    auto places = w.places(true);
    places.clock = [] { return zorl::base::SystemTime(std::chrono::milliseconds(1740809109123)); };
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

    const auto unique = std::wregex(LR"(ZorlCli-uninstall-2025030\d-\d{6}-[0-9a-f]{8}\.log)");
    const auto copy = log.copy_out();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->parent_path(), w.program_data);
    EXPECT_TRUE(std::regex_match(copy->filename().wstring(), unique)) << copy->filename();
    EXPECT_EQ(log.path(), *copy);
    log.line("uninstall", "after");
    EXPECT_EQ(contents(planted), "planted");
    const std::string text = contents(*copy);
    EXPECT_NE(text.find(" uninstall before\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" uninstall after\n"), std::string::npos) << text;

    const auto again = log.copy_out();
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *copy);
    EXPECT_TRUE(std::regex_match(again->filename().wstring(), unique)) << again->filename();
    EXPECT_EQ(contents(*again), text);
    EXPECT_EQ(contents(*copy), text);
    EXPECT_EQ(contents(planted), "planted");
}

// What a log file's handle tells decides whether it is written: a link (whatever it leads to)
// and a file with a further name are refused.
TEST(InstallLog, ALinkOrAFileWithFurtherNamesIsNotWritten) {
    using zorl::base::EntryInfo;
    const struct {
        EntryInfo entry;
        std::uint32_t links;
        std::optional<std::string> refused;
    } cases[] = {
        {{FILE_ATTRIBUTE_ARCHIVE, 0}, 1, std::nullopt},
        {{FILE_ATTRIBUTE_NORMAL, 0}, 1, std::nullopt},
        {{FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK},
         1,
         "install.log 是 reparse point，拒绝使用"},
        {{FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_MOUNT_POINT},
         1,
         "install.log 是 reparse point，拒绝使用"},
        {{FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK},
         2,
         "install.log 是 reparse point，拒绝使用"},
        {{FILE_ATTRIBUTE_ARCHIVE, 0}, 2, "install.log 有多个硬链接，拒绝写入"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.entry.attributes) + " links " + std::to_string(c.links));
        EXPECT_EQ(log_file_refusal(c.entry, c.links, "install.log"), c.refused);
    }
}

}  // namespace
}  // namespace zorl_cli::install
