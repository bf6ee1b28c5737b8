// --install into the prefix's Program Files and ProgramData from a package built by the test,
// with the service registered in wine's service manager; the roll-back after a failure at
// each step.
#include "src/installer/install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/service/client_pin.hpp"
#include "tests/installer/machine/machine.hpp"

namespace zorl_cli::install::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string pin_of(const std::string& client) { return "v1 " + sha256_hex(client) + "\n"; }

TEST(Install, FreshInstallThenUpdateOfTheRunningService) {
    Machine m;
    const Outcome first = m.install();
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_THAT(first.out, HasSubstr("[1/8] 服务状态：未安装\n[2/8] 没有现有服务，跳过停止\n"));
    EXPECT_THAT(first.out, HasSubstr("[5/8] 钉住客户端哈希 … 完成（" +
                                     sha256_hex("client v1").substr(0, 12) + "…）\n"));
    EXPECT_THAT(first.out,
                HasSubstr("[7/8] 投放规则集 … 完成（2 项，版本 2025.1）\n[8/8] 注册服务 … 完成\n"
                          "      启动服务 … 运行中\n完成：服务 ZorlCliInstallerTestService "
                          "已安装并在运行；日志 " +
                          zorl::base::path_to_utf8(m.data / L"logs") + "\\service.log\n"));
    EXPECT_EQ(first.err, "");
    EXPECT_THAT(first.log, HasSubstr(" install-state installed=false running=false\n"));
    EXPECT_THAT(first.log, HasSubstr("target_existed=false\n"));
    EXPECT_THAT(first.log, HasSubstr(" install-service ok created=true\n"));
    EXPECT_THAT(first.log, HasSubstr(" install-ping skipped（哈希鉴权）\n"));

    EXPECT_EQ(Machine::state(), (ServiceState{true, true}));
    EXPECT_EQ(m.runs(), zorl::base::path_to_utf8(m.target) + "\n");
    EXPECT_EQ(read_text(m.data / L"state" / L"client.sha256"), pin_of("client v1"));
    EXPECT_EQ(read_text(m.install_dir / L"runtime" / L"wintun.dll"), "driver v1");
    EXPECT_EQ(read_text(m.data / L"rules" / L"geosite-cn.srs"), "cn-domains");
    EXPECT_EQ(read_text(m.data / L"rules" / L"geoip-cn.srs"), "cn-addresses!");
    EXPECT_TRUE(zorl_service::acl::ensure_data_dirs(m.data, stored_as_created));
    const auto reg = registration();
    ASSERT_TRUE(reg);
    // Quoted: a path with blanks ("Program Files") is never cut at its first blank.
    EXPECT_EQ(reg->binary_path, L"\"" + m.target.wstring() + L"\"");
    EXPECT_EQ(reg->display_name, L"zorl-cli Privileged Service");
    EXPECT_EQ(reg->start_type, DWORD{SERVICE_AUTO_START});
    EXPECT_EQ(reg->error_control, DWORD{SERVICE_ERROR_NORMAL});

    // A new package: another client, another driver, a bundle that names one rule file.
    m.make_package("client v2", "v2", "2025.2");
    write_text(m.package / L"runtime" / L"wintun.dll", "driver v2");
    const Outcome second = m.install();
    ASSERT_EQ(second.code, 0) << second.out << second.err;
    EXPECT_THAT(second.out,
                HasSubstr("[1/8] 服务状态：已安装、运行中\n[2/8] 停止现有服务 … 已停止\n"));
    EXPECT_THAT(second.log, HasSubstr("target_existed=true\n"));
    EXPECT_THAT(second.log, HasSubstr(" install-service ok created=false\n"));
    EXPECT_EQ(Machine::state(), (ServiceState{true, true}));
    EXPECT_EQ(read_text(m.data / L"state" / L"client.sha256"), pin_of("client v2"));
    EXPECT_EQ(read_text(m.install_dir / L"runtime" / L"wintun.dll"), "driver v2");
    EXPECT_EQ(read_text(m.data / L"rules" / L"geosite-cn.srs"), "v2-domains");
    EXPECT_FALSE(fs::exists(m.data / L"rules" / L"geoip-cn.srs"));
    // Both runs appended to the one log.
    EXPECT_THAT(second.log, HasSubstr(" install-service ok created=true\n"));
}

TEST(Install, RunFromTheInstallFolderCopiesNothingAndFindsTheRuntimeInPlace) {
    Machine m;
    ASSERT_SUCCEEDS(m.install());
    // The install folder becomes the package: the client and the rules beside the service.
    fs::copy(m.package / L"resources", m.install_dir / L"resources", fs::copy_options::recursive);
    fs::copy_file(m.package / L"zorl-cli.exe", m.install_dir / L"zorl-cli.exe");
    m.package = m.install_dir;
    const Outcome o = m.install();
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    const std::string target = zorl::base::path_to_utf8(m.target);
    EXPECT_THAT(o.out, HasSubstr("[3/8] 复制 " + target + " → " + target + " … 完成\n"));
    EXPECT_THAT(o.out, HasSubstr(" … 已在位\n"));
    EXPECT_THAT(o.log, HasSubstr(" install-runtime already_in_place\n"));
    EXPECT_FALSE(fs::exists(m.install_dir / L"zorl-cli-service.exe.new"));
    EXPECT_EQ(Machine::state(), (ServiceState{true, true}));
}

TEST(Install, NoStartRegistersAndLeavesTheServiceStopped) {
    Machine m;
    const Outcome o = m.install(false);
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr("[8/8] 注册服务 … 完成\n已安装但未启动（--no-start）\n"));
    EXPECT_THAT(o.log, HasSubstr(" install-done --no-start exit=0\n"));
    EXPECT_EQ(Machine::state(), (ServiceState{true, false}));
    EXPECT_TRUE(fs::exists(m.target));
}

// An ordinary user who can change the package folder swaps the service executable while the
// elevated install runs: whatever way the swap is tried, the executable the run began with is
// the one installed.
TEST(Install, AServiceExecutableSwappedDuringTheRunIsNotInstalled) {
    Machine m;
    const fs::path source = m.package / L"zorl-cli-service.exe";
    const std::string original = *sha256_file(source);
    const fs::path other = m.temp.path() / L"other.exe";
    write_text(other, "not the service");
    std::vector<std::string> swaps;
    const auto swap = [&] {
        const fs::path spare = m.temp.path() / L"spare.exe";
        fs::copy_file(other, spare, fs::copy_options::overwrite_existing);
        if (::MoveFileExW(spare.c_str(), source.c_str(), MOVEFILE_REPLACE_EXISTING))
            swaps.push_back("renamed over");
        if (::MoveFileExW(source.c_str(), (m.temp.path() / L"aside.exe").c_str(), 0)) {
            swaps.push_back("moved aside");
            ::CopyFileW(other.c_str(), source.c_str(), FALSE);
        }
        if (::CopyFileW(other.c_str(), source.c_str(), FALSE)) swaps.push_back("copied over");
    };
    // The step's header is printed just before the copy.
    ASSERT_SUCCEEDS(m.install_acting_at("[3/8]", swap));
    EXPECT_EQ(swaps, std::vector<std::string>{});
    EXPECT_EQ(*sha256_file(m.target), original);
}

// The package folder is reached through a link that an ordinary user re-points once the run
// has begun (a junction on Windows; wine makes none, so the folder is moved away and another
// package put under its name, which is where a path would now lead): the service executable
// and the runtime installed are those of the package the run began with.
TEST(Install, APackageFolderSwappedAfterTheStartIsNotTheOneInstalled) {
    Machine m;
    const std::string original = *sha256_file(m.package / L"zorl-cli-service.exe");
    const auto swap = [&] {
        ASSERT_TRUE(::MoveFileExW(m.package.c_str(), (m.temp.path() / L"began-with").c_str(), 0));
        fs::copy(m.temp.path() / L"began-with", m.package, fs::copy_options::recursive);
        write_text(m.package / L"zorl-cli-service.exe", "not the service");
        write_text(m.package / L"runtime" / L"wintun.dll", "not the driver");
    };
    // Step 1's line comes after the package was taken at the start and before step 3.
    ASSERT_SUCCEEDS(m.install_acting_at("[1/8]", swap));
    EXPECT_EQ(read_text(m.package / L"zorl-cli-service.exe"), "not the service");
    EXPECT_EQ(*sha256_file(m.target), original);
    EXPECT_EQ(read_text(m.install_dir / L"runtime" / L"wintun.dll"), "driver v1");
}

TEST(Install, APinWrittenElsewhereThanTheServiceReadsStopsBeforeAnyStep) {
    Machine m;
    Outcome o;
    InstallLog log = m.open_log();
    InstallEnv env = m.env(&o.out, &o.err);
    env.service_data_dir = m.temp.path() / L"elsewhere" / L"zorl-cli";
    EXPECT_EQ(install::install(true, m.package_image(), log, env), 3);
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.err, HasSubstr("钉住值写出的位置与服务端要读的位置不一致：写入 "));
    EXPECT_THAT(read_text(log.path()), HasSubstr(" install-identity mismatch\n"));
    EXPECT_FALSE(fs::exists(m.target));
    EXPECT_EQ(Machine::state(), (ServiceState{false, false}));
}

// An ordinary user made ProgramData\zorl-cli before the first install (ProgramData lets anyone
// make folders): the log goes elsewhere, step 4 refuses the folder with its path and what an
// administrator does about it, nothing is made in it, and the run rolls back.
TEST(Install, ADataFolderOfAnotherAccountStopsStepFourAndSaysWhatToDo) {
    Machine m;
    fs::create_directories(m.data);
    const fs::path planted = m.data;
    const auto security = [planted](const fs::path& p) {
        return p == planted ? planted_by_a_user() : stored_as_created(p);
    };
    InstallLogPlaces places;
    places.elevated = true;
    places.program_data = m.program_data;
    places.temp_dir = m.temp.path();
    places.ensure_log_dir = [security](const fs::path& d) {
        return zorl_service::acl::ensure_log_dir(d, security);
    };
    places.folder_security = security;
    places.notice = [](std::string_view) {};
    InstallLog log = InstallLog::open(places);
    Outcome o;
    InstallEnv env = m.env(&o.out, &o.err);
    env.ensure_data_dirs = [security](const fs::path& d) {
        return zorl_service::acl::ensure_data_dirs(d, security);
    };

    EXPECT_EQ(install::install(true, m.package_image(), log, env), 3);
    const std::string refusal = fmt::format(
        "数据目录的所有者不是 SYSTEM/Administrators，拒绝使用：{} "
        "属于另一个账户，请由管理员删除该目录后重新安装",
        zorl::base::path_to_utf8(m.data));
    EXPECT_THAT(o.out, HasSubstr("[4/8] 收紧数据目录 ACL … 失败：" + refusal + "\n"));
    EXPECT_THAT(read_text(log.path()), HasSubstr(" install-acl failed: " + refusal + "\n"));
    EXPECT_EQ(o.err, "回滚：已删除本次复制的二进制\n安装失败，已按上述范围回滚\n");
    EXPECT_FALSE(fs::exists(m.target));
    EXPECT_EQ(Machine::state(), (ServiceState{false, false}));
    EXPECT_TRUE(fs::is_empty(m.data));
}

// What a failing step leaves on a machine without the service: nothing.
TEST(Install, RollBackOnAFreshMachineRemovesWhatThisRunAdded) {
    struct Case {
        const char* name;
        std::function<void(Machine&)> break_it;
        std::string shown;
        std::string rollback;
    };
    const std::string removed = "回滚：已删除本次复制的二进制\n安装失败，已按上述范围回滚\n";
    const Case cases[] = {
        {"pin", [](Machine& m) { fs::remove(m.package / L"zorl-cli.exe"); },
         "[5/8] 钉住客户端哈希 … 失败：找不到客户端镜像 ", removed},
        {"runtime", [](Machine& m) { fs::remove_all(m.package / L"runtime"); },
         "失败：安装包里没有运行时目录（", removed},
        {"rules",
         [](Machine& m) {
             fs::remove(m.package / L"resources" / L"rules" / L"zorl-rules-2025.1.tar.zst");
         },
         "[7/8] 投放规则集 … 失败：安装包里没有规则归档（", removed},
        {"anchor", [](Machine& m) { m.rules_digest = std::string(64, 'a'); },
         "失败：规则归档 sha256 与编译期锚点不一致：锚点 ", removed},
        {"start",
         [](Machine& m) {
             fs::create_directories(m.install_dir);
             write_text(m.install_dir / L"no-start", "");
         },
         // Wine's manager refuses the start at once (1053); Windows' wait runs out.
         "      启动服务 … 失败：", "回滚：已删除本次注册的服务\n" + removed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        c.break_it(m);
        const Outcome o = m.install();
        EXPECT_EQ(o.code, 3);
        EXPECT_THAT(o.out, HasSubstr(c.shown));
        EXPECT_EQ(o.err, c.rollback);
        EXPECT_THAT(o.log, HasSubstr(" install-failed exit=3\n"));
        EXPECT_FALSE(fs::exists(m.target));
        EXPECT_EQ(Machine::state(), (ServiceState{false, false}));
    }
}

// An update that fails: the previous service runs again (except after a failed pin), with the
// previous pin, runtime and rules wherever the failing step had not replaced them yet.
TEST(Install, RollBackOfAnUpdateBringsThePreviousServiceBack) {
    struct Case {
        const char* name;
        std::function<void(Machine&)> break_it;
        std::string shown;
        ::testing::Matcher<std::string> rollback;
        bool running_after;
    };
    const std::string restarted = "回滚：已重新启动原有服务\n安装失败，已按上述范围回滚\n";
    const Case cases[] = {
        {"copy", [](Machine& m) { m.package /= L"nowhere"; },  // no installer executable to copy
         "[3/8] 复制 ", restarted, true},
        {"pin", [](Machine& m) { fs::remove(m.package / L"zorl-cli.exe"); },
         "失败：找不到客户端镜像 ", "安装失败，已按上述范围回滚\n", false},
        {"runtime", [](Machine& m) { fs::remove(m.package / L"runtime" / L"wintun.dll"); },
         "失败：随包运行时缺少 ", restarted, true},
        {"rules digest",
         [](Machine& m) {
             write_text(m.package / L"resources" / L"rules" / L"SOURCE.txt",
                        "archive_sha256: " + std::string(64, '0') + "\n");
         },
         "失败：规则归档 sha256 不匹配：SOURCE.txt ", restarted, true},
        {"start", [](Machine& m) { write_text(m.install_dir / L"no-start", ""); },
         "      启动服务 … 失败：",
         ::testing::AllOf(::testing::StartsWith("回滚：原有服务未能重新启动："),
                          ::testing::EndsWith("\n安装失败，已按上述范围回滚\n")),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.make_package();
        ASSERT_SUCCEEDS(m.install());
        const std::string runs_before = m.runs();
        // The next package carries another client and driver and the second bundle.
        m.make_package("client v2", "v2", "2025.2");
        write_text(m.package / L"runtime" / L"wintun.dll", "driver v2");
        const bool pin_replaced = std::string(c.name) != "pin" && std::string(c.name) != "copy";
        const bool runtime_replaced =
            std::string(c.name) == "rules digest" || std::string(c.name) == "start";
        c.break_it(m);
        const Outcome o = m.install();
        EXPECT_EQ(o.code, 3);
        EXPECT_THAT(o.out, HasSubstr(c.shown));
        EXPECT_THAT(o.err, c.rollback);
        EXPECT_EQ(Machine::state(), (ServiceState{true, c.running_after}));
        EXPECT_TRUE(fs::exists(m.target));
        EXPECT_TRUE(registration());
        if (c.running_after) {
            EXPECT_EQ(m.runs(), runs_before + zorl::base::path_to_utf8(m.target) + "\n");
        }
        EXPECT_EQ(read_text(m.data / L"state" / L"client.sha256"),
                  pin_of(pin_replaced ? "client v2" : "client v1"));
        EXPECT_EQ(read_text(m.install_dir / L"runtime" / L"wintun.dll"),
                  runtime_replaced ? "driver v2" : "driver v1");
        // The rules are those of the first install unless the new ones were swapped in.
        EXPECT_EQ(read_text(m.data / L"rules" / L"geosite-cn.srs"),
                  std::string(c.name) == "start" ? "v2-domains" : "cn-domains");
    }
}

TEST(Install, AServiceThatDoesNotStopEndsTheInstallBeforeAnythingIsReplaced) {
    Machine m;
    m.timing.stop = std::chrono::seconds(2);
    ASSERT_SUCCEEDS(m.install());
    write_text(m.install_dir / L"ignore-stop", "");
    m.make_package("client v2");
    const Outcome o = m.install();
    EXPECT_EQ(o.code, 3);
    EXPECT_THAT(o.out, HasSubstr("[2/8] 停止现有服务 … 失败：等待服务停止超时（2s）\n"));
    EXPECT_EQ(o.err, "安装中止：旧服务没有停下来，不能替换二进制\n");
    EXPECT_THAT(o.log, HasSubstr(" install-stop failed: 等待服务停止超时（2s）\n"));
    EXPECT_THAT(o.log, Not(HasSubstr("rollback")));
    EXPECT_EQ(read_text(m.data / L"state" / L"client.sha256"), pin_of("client v1"));
}

TEST(Install, ATargetHeldOpenIsReplacedOnceReleasedOrFailsAfterAboutFiveSeconds) {
    Machine m;
    ASSERT_SUCCEEDS(m.install(false));
    {
        // Held for a second: the retries get through.
        zorl::base::FileHandle held(::CreateFileW(m.target.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                  nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held);
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            held.reset();
        });
        const Outcome o = m.install(false);
        release.join();
        EXPECT_EQ(o.code, 0) << o.out << o.err;
    }
    zorl::base::FileHandle held(::CreateFileW(m.target.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                              nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    const auto started = std::chrono::steady_clock::now();
    const Outcome o = m.install(false);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    EXPECT_EQ(o.code, 3);
    EXPECT_THAT(o.out, ::testing::AnyOf(HasSubstr("失败：替换目标文件失败（Win32 32）\n"),
                                        HasSubstr("失败：替换目标文件失败（Win32 5）\n")));
    EXPECT_EQ(o.err, "安装失败，已按上述范围回滚\n");
    EXPECT_FALSE(fs::exists(m.install_dir / L"zorl-cli-service.exe.new"));
}

}  // namespace
}  // namespace zorl_cli::install::testing
