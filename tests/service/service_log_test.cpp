/*
 * Runs the service log on real files in a temporary folder and pins its line format, its rotation
 * past 1 MiB and its behaviour when other handles are in the way. A test opens a log with open_in,
 * writes lines and reads service.log and service.log.1 back from disk. Obstacles are made with
 * handles whose share modes deny a rename or a write, or with a file mapping, and last as long as
 * their scope. What the log reports outside its file is caught in a temporary stream by Reports.
 */
#include "src/service/service_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_service {
namespace {

// An unreadable file becomes a text that no expectation matches, so the test fails and shows it
// instead of dereferencing an empty result.
std::string read(const std::filesystem::path& p) {
    auto text = zorl::base::read_file(p);
    return text ? *text : std::string("<missing>");
}

TEST(ServiceLog, WritesOneTimestampedLinePerMessage) {
    zorl::test::TempDir tmp;
    const auto logs = tmp.path() / L"data" / L"logs";  // created with its parents
    auto log = svclog::open_in(logs, false);
    svclog::info(*log, "服务启动");
    svclog::warn(*log, "警告 一");
    svclog::error(*log, "出错了");
    const std::string text = read(logs / L"service.log");
    const std::regex line(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d \[(info|warn|error)\] [^\n]*\n)");
    std::string rest = text;
    std::smatch m;
    std::vector<std::string> levels;
    // match_continuous ties each match to the start of rest. Stray bytes between lines therefore
    // stop the loop and show up in rest, where a plain search would skip them.
    while (std::regex_search(rest, m, line, std::regex_constants::match_continuous)) {
        // Copy the level before rest is replaced: m only points into rest.
        levels.push_back(m[1]);
        rest = m.suffix();
    }
    EXPECT_EQ(rest, "") << text;
    EXPECT_EQ(levels, (std::vector<std::string>{"info", "warn", "error"}));
    EXPECT_NE(text.find("[info] 服务启动\n"), std::string::npos);
    EXPECT_NE(text.find("[warn] 警告 一\n"), std::string::npos);
}

TEST(ServiceLog, RotatesOnlyAFileLargerThanOneMebibyteWhenOpened) {
    // 1 MiB is 1048576 bytes. A file of exactly that size is kept and appended to; one byte more
    // and it is rotated on opening.
    for (const std::size_t size : {std::size_t{1'048'577}, std::size_t{1'048'576}}) {
        zorl::test::TempDir tmp;
        const std::string big(size, 'x');
        tmp.write("service.log", big);
        tmp.write("service.log.1", "older generation");
        {
            auto log = svclog::open_in(tmp.path(), false);
            svclog::info(*log, "start");
        }
        const std::string now = read(tmp.path() / L"service.log");
        const std::string old = read(tmp.path() / L"service.log.1");
        if (size > svclog::rotate_above) {
            // The big file has replaced the previous older generation, so only one is kept.
            EXPECT_EQ(old, big);
            EXPECT_TRUE(now.ends_with("[info] start\n"));
            EXPECT_LT(now.size(), 100u);
        } else {
            EXPECT_EQ(old, "older generation");
            EXPECT_EQ(now.size() > size, true);
            EXPECT_TRUE(now.starts_with(big));
        }
    }
}

TEST(ServiceLog, AFileThatPassesOneMebibyteWhileWrittenIsRotatedBeforeTheNextLine) {
    zorl::test::TempDir tmp;
    tmp.write("service.log.1", "older generation");
    auto log = svclog::open_in(tmp.path(), false);
    const std::string filler(1000, 'z');
    // Lines of about 1 KB until one takes the file past 1 MiB: nothing rotates meanwhile.
    int written = 0;
    // The size is checked before each line, so the last line written is the one that crosses the
    // limit. A line has 1043 bytes: 37 of time and level, 1005 of message and the newline. 1005
    // lines make 1048215 bytes, still within the limit, and the 1006th brings the file to 1049258.
    while (std::filesystem::file_size(tmp.path() / L"service.log") <= svclog::rotate_above)
        svclog::info(*log, fmt::format("{:04} {}", written++, filler));
    EXPECT_EQ(read(tmp.path() / L"service.log.1"), "older generation");
    const auto full = std::filesystem::file_size(tmp.path() / L"service.log");
    EXPECT_LT(full, svclog::rotate_above + 2'000);
    // Rotation comes before the write, so this line starts the new file and the crossing line
    // stays whole in the old one.
    svclog::info(*log, "after the limit");
    const std::string now = read(tmp.path() / L"service.log");
    const std::string old = read(tmp.path() / L"service.log.1");
    EXPECT_EQ(old.size(), full);
    // written was already raised after the last line, hence the minus one.
    EXPECT_TRUE(old.ends_with(fmt::format("[info] {:04} {}\n", written - 1, filler)));
    EXPECT_TRUE(now.ends_with("[info] after the limit\n"));
    EXPECT_LT(now.size(), 100u);

    // Other processes append to the same file: their bytes count towards the size too.
    {
        // Shares deletion, unlike the readers further down, and is closed before the next line is
        // logged, so it cannot hinder the rename.
        zorl::base::FileHandle other(
            ::CreateFileW((tmp.path() / L"service.log").c_str(), FILE_APPEND_DATA,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(other);
        ASSERT_TRUE(zorl::base::write_all(other.get(), std::string(1'048'576, 'o')));
    }
    svclog::warn(*log, "from this process");
    EXPECT_LT(std::filesystem::file_size(tmp.path() / L"service.log"), 100u);
    EXPECT_TRUE(read(tmp.path() / L"service.log").ends_with("[warn] from this process\n"));
    // The older generation holds the one line from before plus the foreign bytes. A count of only
    // the log's own writes would have seen a nearly empty file and not rotated.
    EXPECT_EQ(std::filesystem::file_size(tmp.path() / L"service.log.1"), 1'048'576 + now.size());
}

TEST(ServiceLog, WithoutALogsFolderItStillEchoesAndNeverFails) {
    zorl::test::TempDir tmp;
    // A plain file where a parent folder is needed makes creating the logs folder fail.
    tmp.write("data", "a file where the data folder should be");
    std::FILE* echo = std::tmpfile();
    ASSERT_NE(echo, nullptr);
    auto log = svclog::open_in(tmp.path() / L"data" / L"logs", true, echo);
    EXPECT_FALSE(log->has_file());
    svclog::warn(*log, "无法写日志");
    // A stream open for update needs a reposition between writing and reading; rewind does that as
    // well as going back to the start.
    std::rewind(echo);
    char buf[256] = {};
    const std::size_t n = std::fread(buf, 1, sizeof(buf) - 1, echo);
    std::fclose(echo);
    EXPECT_TRUE(std::string(buf, n).ends_with(" [warn] 无法写日志\n")) << buf;
}

TEST(ServiceLog, ConsoleEchoIsTheFileLineAndThreadsNeverSplitALine) {
    zorl::test::TempDir tmp;
    std::FILE* echo = std::tmpfile();
    ASSERT_NE(echo, nullptr);
    {
        auto log = svclog::open_in(tmp.path(), true, echo);
        std::vector<std::thread> threads;
        // t is captured by value because the loop changes it while the threads run. log can be
        // captured by reference, since every thread is joined before it goes out of scope.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i)
                    svclog::info(*log,
                                 fmt::format("线程{}-消息{}-{}", t, i, std::string(200, 'y')));
            });
        for (auto& th : threads) th.join();
    }
    const std::string file = read(tmp.path() / L"service.log");
    std::string echoed;
    std::rewind(echo);
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof(buf), echo)) echoed.append(buf, n);
    std::fclose(echo);
    const std::regex line(R"(\S+ \[info\] 线程\d-消息\d+-y{200}\n)");
    std::size_t count = 0;
    std::string rest = file;
    std::smatch m;
    // A line split or mixed with another would no longer match, ending the count below 4 × 50 =
    // 200 and leaving text in rest.
    while (std::regex_search(rest, m, line, std::regex_constants::match_continuous)) {
        ++count;
        rest = m.suffix();
    }
    EXPECT_EQ(count, 200u);
    EXPECT_EQ(rest, "");
    // tmpfile opens in binary mode, so newlines are not widened and the sizes can be compared byte
    // for byte.
    EXPECT_EQ(echoed.size(), file.size());
}

// What a log reported on its standard error, read back from a temporary file.
struct Reports {
    // The log is given this raw pointer, so declare Reports before the log: locals are destroyed
    // in reverse order and the stream then outlives its user.
    std::FILE* file = std::tmpfile();
    ~Reports() {
        if (file) std::fclose(file);
    }
    // Can be called again while the log lives: reading up to the end of the file leaves the stream
    // where a later report is appended.
    std::string text() const {
        std::string all;
        std::rewind(file);
        char buf[1024];
        while (const std::size_t n = std::fread(buf, 1, sizeof buf, file)) all.append(buf, n);
        return all;
    }
};

// A handle of another process's on service.log: it may read (and map) the file and shares
// reading and writing, never its deletion, as any user reading the logs may open it.
zorl::base::FileHandle reader_of(const std::filesystem::path& file, DWORD share) {
    // The share mode decides what is blocked. Without FILE_SHARE_DELETE a rename fails with Win32
    // error 32, a sharing violation; without FILE_SHARE_WRITE so does opening the file to write.
    return zorl::base::FileHandle(::CreateFileW(file.c_str(), GENERIC_READ, share, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// With the rename refused, the content has to reach service.log.1 as a copy and the file be
// emptied in place. The loop checks at each rotation that no line is lost or doubled on the way.
TEST(ServiceLog, AReaderThatDeniesTheRenameCannotMakeTheFileGrowPastTheLimit) {
    zorl::test::TempDir tmp;
    const auto file = tmp.path() / L"service.log";
    Reports reports;
    auto log = svclog::open_in(tmp.path(), false, stdout, reports.file);
    svclog::info(*log, "first");
    const auto reader = reader_of(file, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(reader);
    const std::string filler(1000, 'r');
    std::uintmax_t largest = 0;
    int rotations = 0;
    std::uintmax_t before = std::filesystem::file_size(file);
    for (int i = 0; i < 2600; ++i) {
        svclog::info(*log, fmt::format("{:04} {}", i, filler));
        const auto now = std::filesystem::file_size(file);
        largest = std::max(largest, now);
        // A smaller file means that this very line triggered a rotation; before is then the full
        // size that must have moved to the older generation.
        if (now < before) {
            ++rotations;
            // What the file held went to the older generation; the new line starts afresh.
            const std::string old = read(tmp.path() / L"service.log.1");
            EXPECT_EQ(old.size(), before);
            EXPECT_TRUE(old.ends_with(fmt::format("[info] {:04} {}\n", i - 1, filler)));
            EXPECT_TRUE(read(file).ends_with(fmt::format("[info] {:04} {}\n", i, filler)));
            EXPECT_LT(now, 1'100u);
        }
        before = now;
    }
    EXPECT_EQ(rotations, 2);
    // The overshoot is at most the one line that crossed the limit.
    EXPECT_LE(largest, svclog::rotate_above + 1'100);
    EXPECT_EQ(reports.text(), "");
    // The reader still reads the file it holds, from its start.
    char head[64] = {};
    DWORD got = 0;
    // This is the handle's first read, so it starts at offset 0. It finds current lines because
    // the file was emptied in place and is still the same file.
    ASSERT_TRUE(::ReadFile(reader.get(), head, sizeof head, &got, nullptr));
    EXPECT_TRUE(std::string(head, got).find("[info] ") != std::string::npos);
}

TEST(ServiceLog, AnOlderGenerationThatCannotBeReplacedIsLostWithALineSayingSo) {
    zorl::test::TempDir tmp;
    const auto file = tmp.path() / L"service.log";
    tmp.write("service.log", std::string(1'048'577, 'x'));
    tmp.write("service.log.1", "older generation");
    // Readers hold both: the current file without sharing its deletion, the older one
    // without sharing writes either.
    const auto current = reader_of(file, FILE_SHARE_READ | FILE_SHARE_WRITE);
    // Sharing only reads, this handle keeps service.log.1 from being replaced by a rename and from
    // being overwritten by a copy, so both ways of saving the content are closed.
    const auto older = reader_of(tmp.path() / L"service.log.1", FILE_SHARE_READ);
    ASSERT_TRUE(current);
    ASSERT_TRUE(older);
    Reports reports;
    auto log = svclog::open_in(tmp.path(), false, stdout, reports.file);
    svclog::info(*log, "next");
    const std::string text = read(file);
    // The whole text has to match, so none of the x bytes remain: the warning comes first in the
    // emptied file and the waiting line follows it.
    EXPECT_THAT(text, testing::MatchesRegex(
                          R"(\S+ \[warn\] 服务日志超过 1048576 字节，无法改名或复制为 )"
                          R"(service\.log\.1（Win32 32），之前的内容已清空\n\S+ \[info\] next\n)"));
    EXPECT_EQ(read(tmp.path() / L"service.log.1"), "older generation");
    // The loss is told in the log file itself, which can still be written, so nothing goes to the
    // error stream.
    EXPECT_EQ(reports.text(), "");
}

TEST(ServiceLog, AFileThatCanNeitherBeRenamedNorEmptiedTakesNoLineAndSaysSoOnce) {
    zorl::test::TempDir tmp;
    const auto file = tmp.path() / L"service.log";
    Reports reports;
    auto log = svclog::open_in(tmp.path(), false, stdout, reports.file);
    const std::string filler(1000, 'm');
    int i = 0;
    while (std::filesystem::file_size(file) <= svclog::rotate_above)
        svclog::info(*log, fmt::format("{:04} {}", i++, filler));
    const auto full = std::filesystem::file_size(file);
    {
        // A reader maps the file: it cannot be made shorter while the mapping lasts.
        const auto reader = reader_of(file, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(reader);
        // Only the mapping object is held and no view is made of it; the test relies on that being
        // enough to refuse the shortening with error 1224. It is declared after reader and so
        // closed before it.
        const zorl::base::Handle mapping(
            ::CreateFileMappingW(reader.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
        ASSERT_TRUE(mapping);
        // Fifty lines are dropped, yet the file keeps its size and the report below appears once,
        // not fifty times. It names both failures, 32 for the rename and 1224 for the emptying.
        for (int n = 0; n < 50; ++n) svclog::warn(*log, "while mapped");
        EXPECT_EQ(std::filesystem::file_size(file), full);
        EXPECT_EQ(reports.text(),
                  fmt::format("服务日志 {} 超过 1048576 字节且无法轮转（改名 Win32 32，清空 "
                              "Win32 1224），暂不写入文件\n",
                              zorl::base::path_to_utf8(file)));
    }
    svclog::info(*log, "after the mapping");
    EXPECT_LT(std::filesystem::file_size(file), 100u);
    EXPECT_TRUE(read(file).ends_with("[info] after the mapping\n"));
    // Once the obstacle is gone the next line rotates as usual. The older generation has exactly
    // the full size, so none of the dropped lines was written late.
    EXPECT_EQ(std::filesystem::file_size(tmp.path() / L"service.log.1"), full);
}

TEST(ServiceLog, AFileThatCannotBeOpenedIsOpenedAgainAtTheNextLine) {
    zorl::test::TempDir tmp;
    const auto file = tmp.path() / L"service.log";
    tmp.write("service.log", "earlier\n");
    Reports reports;
    // Declared outside the block so that the same log object lives on after the holder has let go
    // of the file.
    std::shared_ptr<svclog::ServiceLog> log;
    {
        // Held without sharing writes, the file cannot be opened to be written.
        const auto holder = reader_of(file, FILE_SHARE_READ);
        ASSERT_TRUE(holder);
        log = svclog::open_in(tmp.path(), false, stdout, reports.file);
        EXPECT_FALSE(log->has_file());
        svclog::info(*log, "not written");
        svclog::info(*log, "neither");
    }
    // One report covers the failed opening and both lines after it, although each line tries
    // again.
    EXPECT_EQ(reports.text(),
              fmt::format("服务日志 {} 无法打开（Win32 32），暂不写入文件，下一行再试\n",
                          zorl::base::path_to_utf8(file)));
    svclog::info(*log, "written again");
    // No new open_in call was needed: writing the line opened the file.
    EXPECT_TRUE(log->has_file());
    const std::string text = read(file);
    // The file is opened for appending, so what it held before stays; the two lines refused
    // meanwhile are lost, not kept for later.
    EXPECT_TRUE(text.starts_with("earlier\n"));
    EXPECT_TRUE(text.ends_with("[info] written again\n"));
    EXPECT_EQ(text.find("not written"), std::string::npos);
    EXPECT_EQ(text.find("neither"), std::string::npos);
}

}  // namespace
}  // namespace zorl_service
