#include "src/service/service_log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_service {
namespace {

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
    while (std::regex_search(rest, m, line, std::regex_constants::match_continuous)) {
        levels.push_back(m[1]);
        rest = m.suffix();
    }
    EXPECT_EQ(rest, "") << text;
    EXPECT_EQ(levels, (std::vector<std::string>{"info", "warn", "error"}));
    EXPECT_NE(text.find("[info] 服务启动\n"), std::string::npos);
    EXPECT_NE(text.find("[warn] 警告 一\n"), std::string::npos);
}

TEST(ServiceLog, RotatesOnlyAFileLargerThanOneMebibyteWhenOpened) {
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
    while (std::filesystem::file_size(tmp.path() / L"service.log") <= svclog::rotate_above)
        svclog::info(*log, fmt::format("{:04} {}", written++, filler));
    EXPECT_EQ(read(tmp.path() / L"service.log.1"), "older generation");
    const auto full = std::filesystem::file_size(tmp.path() / L"service.log");
    EXPECT_LT(full, svclog::rotate_above + 2'000);
    svclog::info(*log, "after the limit");
    const std::string now = read(tmp.path() / L"service.log");
    const std::string old = read(tmp.path() / L"service.log.1");
    EXPECT_EQ(old.size(), full);
    EXPECT_TRUE(old.ends_with(fmt::format("[info] {:04} {}\n", written - 1, filler)));
    EXPECT_TRUE(now.ends_with("[info] after the limit\n"));
    EXPECT_LT(now.size(), 100u);

    // Other processes append to the same file: their bytes count towards the size too.
    {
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
    EXPECT_EQ(std::filesystem::file_size(tmp.path() / L"service.log.1"), 1'048'576 + now.size());
}

TEST(ServiceLog, WithoutALogsFolderItStillEchoesAndNeverFails) {
    zorl::test::TempDir tmp;
    tmp.write("data", "a file where the data folder should be");
    std::FILE* echo = std::tmpfile();
    ASSERT_NE(echo, nullptr);
    auto log = svclog::open_in(tmp.path() / L"data" / L"logs", true, echo);
    EXPECT_FALSE(log->has_file());
    svclog::warn(*log, "无法写日志");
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
    while (std::regex_search(rest, m, line, std::regex_constants::match_continuous)) {
        ++count;
        rest = m.suffix();
    }
    EXPECT_EQ(count, 200u);
    EXPECT_EQ(rest, "");
    EXPECT_EQ(echoed.size(), file.size());
}

}  // namespace
}  // namespace zorl_service
