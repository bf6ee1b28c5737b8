// --uninstall under wine: what an install put into the prefix is taken off again; the
// executable in use is scheduled for deletion at the next reboot; the warnings of the adapter,
// proxy and DNS steps; the aborts.
#include "src/installer/uninstall.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/installer/machine/machine.hpp"
#include "tests/support/walk_swap.hpp"

namespace zorl_cli::install::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::optional<fs::path> log_copy(const Machine& m) {
    for (const auto& e : fs::directory_iterator(m.program_data))
        if (zorl::base::path_to_utf8(e.path().filename()).starts_with("ZorlCli-uninstall-"))
            return e.path();
    return std::nullopt;
}

TEST(Uninstall, TakesOffWhatTheInstallPutThere) {
    Machine m;
    ASSERT_SUCCEEDS(m.install());
    // The stand-in service's own record would keep the install folder from being empty.
    ASSERT_EQ(m.runs(), zorl::base::path_to_utf8(m.target) + "\n");
    fs::remove(m.install_dir / L"runs.txt");
    const Outcome o = m.uninstall();
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_THAT(o.out,
                HasSubstr("[1/8] 停止并删除服务\n      已停止并删除 ZorlCliInstallerTestService\n"
                          "[2/8] 清理遗留 sing-box\n      已按 pid 记录核对并清理\n"
                          "[3/8] 检查 Wintun 适配器残留\n      没有残留\n"
                          "[4/8] 清理系统代理与 DNS 缓存\n      没有指向本机回环的系统代理\n"));
    EXPECT_THAT(
        o.out, HasSubstr("[5/8] 删除服务二进制与空安装目录\n      已删除 " +
                         zorl::base::path_to_utf8(m.target) + "\n      已删除 " +
                         zorl::base::path_to_utf8(m.install_dir / L"runtime") +
                         "\n      已删除空目录 " + zorl::base::path_to_utf8(m.install_dir) + "\n"));
    EXPECT_THAT(o.out, HasSubstr("[6/8] 删除数据目录（含日志）\n      安装日志副本："));
    EXPECT_THAT(o.out, HasSubstr("      已删除 " + zorl::base::path_to_utf8(m.data) +
                                 "\n[7/8] 卸载完成\n[8/8] 应用目录与快捷方式由 NSIS 卸载器删除；"
                                 "服务、代理与数据目录已在此清理\n"));
    EXPECT_EQ(Machine::state(), (ServiceState{false, false}));
    EXPECT_FALSE(fs::exists(m.install_dir));
    EXPECT_FALSE(fs::exists(m.data));
    // The log goes on in its copy outside the data folder, with the whole run in it.
    const auto copy = log_copy(m);
    ASSERT_TRUE(copy);
    const std::string log = read_text(*copy);
    EXPECT_THAT(log, HasSubstr(" install-done exit=0 "));
    EXPECT_THAT(log, HasSubstr(" uninstall-state installed=true running=true\n"));
    EXPECT_THAT(
        log, HasSubstr(" uninstall-final about_to_delete data=" + zorl::base::path_to_utf8(m.data) +
                       " pending_reboot=false exit=0\n"));
    EXPECT_THAT(log, HasSubstr(" uninstall-done exit=0\n"));
}

TEST(Uninstall, NothingInstalledStillFlushesAndDeletesTheFreshDataFolder) {
    Machine m;
    bool flushed = false;
    const Outcome o = m.uninstall([&](UninstallEnv& e) {
        e.flush_dns = [&] {
            flushed = true;
            return std::optional<std::expected<std::uint32_t, std::string>>(0u);
        };
    });
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr("[1/8] 停止并删除服务\n      服务未安装，跳过\n"));
    EXPECT_THAT(o.out, HasSubstr("      已刷新 DNS 解析缓存\n"));
    EXPECT_TRUE(flushed);
    EXPECT_EQ(o.err, "");
    // The install log and the service log of this run made the data folder; it is gone.
    EXPECT_FALSE(fs::exists(m.data));
}

TEST(Uninstall, AnExecutableInUseIsScheduledForTheNextReboot) {
    Machine m;
    SavedPendingRenames saved;
    ASSERT_SUCCEEDS(m.install(false));
    // Held open without delete sharing, as the running uninstaller holds itself.
    zorl::base::FileHandle held(::CreateFileW(m.target.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                              nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    const Outcome o = m.uninstall();
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_THAT(o.out, HasSubstr("      文件正在使用（卸载程序自身），已安排在下次重启时删除：" +
                                 zorl::base::path_to_utf8(m.target) + "\n"));
    EXPECT_THAT(o.out, HasSubstr("      目录仍非空（可能是待重启删除的二进制），保留：" +
                                 zorl::base::path_to_utf8(m.install_dir) + "\n"));
    EXPECT_THAT(read_text(*log_copy(m)), HasSubstr(" pending_reboot=true exit=0\n"));
    const auto scheduled = SavedPendingRenames::scheduled();
    const auto named = [&](const fs::path& p) {
        return std::any_of(scheduled.begin(), scheduled.end(),
                           [&](const std::wstring& s) { return s.ends_with(p.wstring()); });
    };
    EXPECT_TRUE(named(m.target));
    EXPECT_TRUE(named(m.install_dir));
    EXPECT_TRUE(fs::exists(m.target));
    EXPECT_FALSE(fs::exists(m.install_dir / L"runtime"));
    EXPECT_FALSE(fs::exists(m.data));
}

TEST(Uninstall, AServiceThatDoesNotStopEndsItWithNothingDeleted) {
    Machine m;
    m.timing.stop = std::chrono::seconds(2);
    ASSERT_SUCCEEDS(m.install());
    write_text(m.install_dir / L"ignore-stop", "");
    const Outcome o = m.uninstall();
    EXPECT_EQ(o.code, 3);
    EXPECT_EQ(o.err,
              "停止服务失败：等待服务停止超时（2s）\n卸载中止：服务仍在运行，不能删除二进制\n");
    EXPECT_THAT(o.log, HasSubstr(" uninstall-stop failed: 等待服务停止超时（2s）\n"));
    EXPECT_TRUE(registration());
    EXPECT_TRUE(fs::exists(m.target));
    EXPECT_TRUE(fs::exists(m.data / L"state" / L"client.sha256"));
}

TEST(Uninstall, AReparsePointInPlaceOfTheDataFolderIsNeitherFollowedNorDeleted) {
    Machine m;
    const fs::path elsewhere = m.temp.path() / L"elsewhere";
    fs::create_directories(elsewhere);
    write_text(elsewhere / L"keep.txt", "keep");
    std::error_code ec;
    fs::create_directory_symlink(elsewhere, m.data, ec);
    if (ec || !is_reparse_point(m.data)) {
        (void)::RemoveDirectoryW(m.data.c_str());
        GTEST_SKIP() << "wine made no reparse point here: " << ec.message();
    }
    const Outcome o = m.uninstall();
    EXPECT_EQ(o.code, 4);
    EXPECT_THAT(o.err, HasSubstr("拒绝删除 reparse point " + zorl::base::path_to_utf8(m.data) +
                                 "：请人工确认后处理\n"));
    EXPECT_TRUE(is_reparse_point(m.data));
    EXPECT_EQ(read_text(elsewhere / L"keep.txt"), "keep");
    (void)::RemoveDirectoryW(m.data.c_str());
}

// A data folder that an ordinary user made before the product was installed: the uninstall
// neither writes the service log into it, nor ends a process its pid record names, nor deletes
// it (a folder of another owner can be made to lead anywhere while it is deleted). The check
// goes on past a folder that is missing. It is made once: a folder that failed it is not
// looked at again before the deletion, even when it would pass by then.
TEST(Uninstall, ADataFolderOfAnotherOwnerIsCheckedBeforeTheKernelIsReaped) {
    const struct {
        const char* name;
        const wchar_t* folder;   // the folder whose descriptor is another user's
        const wchar_t* missing;  // a folder taken away before the uninstall
        std::string refused;
        bool only_first = false;  // a later check would find the folder sound
    } cases[] = {
        {"data folder", L"zorl-cli", nullptr,
         "数据目录的所有者不是 SYSTEM/Administrators，拒绝使用"},
        {"tun folder", L"tun", nullptr, "配置目录的所有者不是 SYSTEM/Administrators，拒绝使用"},
        {"logs folder past a missing tun", L"logs", L"tun",
         "日志目录的所有者不是 SYSTEM/Administrators，拒绝使用"},
        {"data folder sound when looked at again", L"zorl-cli", nullptr,
         "数据目录的所有者不是 SYSTEM/Administrators，拒绝使用", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        ASSERT_SUCCEEDS(m.install(false));
        if (c.missing) {
            ASSERT_TRUE(zorl::base::remove_tree(m.data / c.missing));
        }
        bool reaped = false, service_log_opened = false;
        int checks = 0;
        const std::wstring planted = c.folder;
        const Outcome o = m.uninstall([&](UninstallEnv& e) {
            e.check_data_dir = [&](const fs::path& d) {
                const bool another_owner = ++checks == 1 || !c.only_first;
                return check_data_folders(
                    d,
                    [&](const fs::path& p) -> std::expected<zorl_service::acl::Descriptor, DWORD> {
                        if (another_owner && p.filename() == planted) return planted_by_a_user();
                        return stored_as_created(p);
                    });
            };
            e.open_service_log = [&](const fs::path& logs) {
                service_log_opened = true;
                return zorl_service::svclog::open_in(logs, false);
            };
            e.reap_orphan = [&](const std::shared_ptr<zorl_service::svclog::ServiceLog>&) {
                reaped = true;
            };
            e.flush_dns = [] {
                return std::optional<std::expected<std::uint32_t, std::string>>(0u);
            };
        });
        // The uninstall is partial: everything else is gone, the data folder stays.
        EXPECT_EQ(o.code, 4) << o.out << o.err;
        EXPECT_EQ(checks, 1);
        EXPECT_FALSE(reaped);
        EXPECT_FALSE(service_log_opened);
        EXPECT_THAT(o.out, HasSubstr("[2/8] 清理遗留 sing-box\n[3/8]"));
        EXPECT_THAT(o.out, HasSubstr("[6/8] 删除数据目录（含日志）\n"));
        EXPECT_THAT(o.out, Not(HasSubstr("[7/8]")));
        EXPECT_EQ(o.err, "警告：数据目录未通过检查，跳过遗留 sing-box 的清理：" + c.refused +
                             "\n拒绝删除未通过检查的数据目录 " + zorl::base::path_to_utf8(m.data) +
                             "：" + c.refused + "；请人工确认后处理\n");
        const std::string log = read_text(*log_copy(m));
        EXPECT_THAT(log, HasSubstr(" uninstall-sweep skipped: " + c.refused + "\n"));
        EXPECT_THAT(log, HasSubstr(" uninstall-data refused_check_failed: " + c.refused + "\n"));
        EXPECT_THAT(log, Not(HasSubstr(" uninstall-done ")));
        EXPECT_TRUE(fs::exists(m.data / L"state" / L"client.sha256"));
        EXPECT_FALSE(fs::exists(m.target));
        EXPECT_EQ(Machine::state(), (ServiceState{false, false}));
    }
    // A folder that passes: the kernel is reaped and the folder deleted as before.
    Machine m;
    bool reaped = false;
    const Outcome o = m.uninstall([&](UninstallEnv& e) {
        e.reap_orphan = [&](const std::shared_ptr<zorl_service::svclog::ServiceLog>&) {
            reaped = true;
        };
    });
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_TRUE(reaped);
    EXPECT_THAT(read_text(*log_copy(m)), HasSubstr(" uninstall-sweep ok\n"));
    EXPECT_FALSE(fs::exists(m.data));
}

// The data folder is deleted through handles: a folder in it that is made to lead out of it
// while the deletion walks it (a junction on Windows; wine makes none, so the outside folder is
// moved into its place, which a deletion by path would then reach) loses nothing of what lies
// outside, and the uninstall says the data folder could not be deleted.
TEST(Uninstall, AFolderSwappedWhileTheDataFolderIsDeletedLosesNothingOutside) {
    Machine m;
    ASSERT_SUCCEEDS(m.install(false));
    const fs::path outside = m.temp.path() / L"outside";
    write_text(outside / L"keep.txt", "keep");
    zorl::test::SwapFolderDuringWalk swap(L"rules", m.temp.path() / L"away", outside);
    const Outcome o = m.uninstall([](UninstallEnv& e) {
        e.flush_dns = [] { return std::optional<std::expected<std::uint32_t, std::string>>(0u); };
    });
    ASSERT_TRUE(swap.swapped());
    EXPECT_EQ(o.code, 4) << o.out << o.err;
    EXPECT_THAT(o.err, HasSubstr("删除 " + zorl::base::path_to_utf8(m.data) + " 失败："));
    EXPECT_EQ(read_text(m.data / L"rules" / L"keep.txt"), "keep");
}

// The adapter, proxy and DNS steps only warn; each outcome with its console, install-log and
// service-log lines.
TEST(Uninstall, AdapterProxyAndDnsOutcomesOnlyWarn) {
    using sysproxy::ProxyCleanup;
    using Dns = std::optional<std::expected<std::uint32_t, std::string>>;
    struct Case {
        bool present;
        std::expected<bool, std::string> removed;
        std::expected<ProxyCleanup, std::string> proxy;
        Dns dns;
        std::vector<std::string> out, err, log, service_log;
    };
    const Case cases[] = {
        {false,
         true,
         ProxyCleanup::Cleared,
         Dns(0u),
         {"      已移除残留的 Wintun 适配器\n", "      已关闭仍指向本机回环的系统代理\n"},
         {},
         {" uninstall-wintun removed\n", " uninstall-proxy child=Cleared\n", " uninstall-dns ok\n"},
         {"[warn] 卸载：已移除残留的 Wintun 适配器", "[warn] 卸载：已清理残留的系统代理"}},
        {true,
         false,
         ProxyCleanup::PortStillListening,
         Dns(1u),
         {"      适配器仍存在，但没能从 PnP 列表移除\n",
          "      系统代理指向的本机端口仍有进程监听，未改动\n"},
         {"警告：Wintun 适配器可能残留（zorl-cli-installer-test-tun）\n",
          "警告：系统代理仍指向本机端口，可能有残留；确认该端口不是其它代理后再手工关闭\n",
          "警告：刷新 DNS 缓存失败（退出码 Some(1)）\n"},
         {" uninstall-wintun still_present\n", " uninstall-proxy child=PortStillListening\n",
          " uninstall-dns failed exit=Some(1)\n"},
         {"[warn] 卸载：Wintun 适配器仍在，PnP 移除未命中",
          "[warn] 卸载：系统代理指向的本机端口仍被占用，代理设置保留未动",
          "[warn] 卸载：刷新 DNS 缓存失败（退出码 Some(1)）"}},
        {false,
         std::unexpected(std::string("打开网络设备列表失败（Win32 5）")),
         std::unexpected(std::string("open Internet Settings: denied")),
         Dns(std::unexpected(std::string("not started"))),
         {"      移除失败：打开网络设备列表失败（Win32 5）\n",
          "      清理系统代理失败：open Internet Settings: denied\n"},
         {"警告：Wintun 适配器可能残留：打开网络设备列表失败（Win32 5）\n",
          "警告：系统代理可能仍有残留：open Internet Settings: denied\n",
          "警告：无法刷新 DNS 缓存：not started\n"},
         {" uninstall-wintun failed: 打开网络设备列表失败（Win32 5）\n",
          " uninstall-proxy child_failed: open Internet Settings: denied\n",
          " uninstall-dns exec_failed: not started\n"},
         {"[error] 卸载：Wintun 适配器移除失败，可能残留：打开网络设备列表失败（Win32 5）",
          "[error] 卸载：清理系统代理失败：open Internet Settings: denied",
          "[warn] 卸载：无法执行 ipconfig /flushdns：not started"}},
        {false,
         false,
         ProxyCleanup::NotApplicable,
         Dns(),
         {"      没有残留\n", "      没有指向本机回环的系统代理\n"},
         {"警告：无法定位系统目录，跳过刷新 DNS 缓存\n"},
         {" uninstall-wintun absent\n", " uninstall-dns system_dir_missing\n"},
         {"[warn] 卸载：无法定位系统目录，跳过刷新 DNS 缓存"}},
    };
    for (const auto& c : cases) {
        Machine m;
        const fs::path service_logs = m.temp.path() / L"service-logs";
        const Outcome o = m.uninstall([&](UninstallEnv& e) {
            e.adapter_present = [&] { return c.present; };
            e.wait_adapter_gone = [] {};
            e.remove_leftover_adapters = [&] { return c.removed; };
            e.clear_loopback_proxy = [&] { return c.proxy; };
            e.flush_dns = [&] { return c.dns; };
            // Outside the data folder, so that it outlives the deletion.
            e.open_service_log = [&](const fs::path&) {
                return zorl_service::svclog::open_in(service_logs, false);
            };
        });
        SCOPED_TRACE(o.out + o.err);
        EXPECT_EQ(o.code, 0);
        for (const auto& t : c.out) EXPECT_THAT(o.out, HasSubstr(t));
        std::string err_expected;
        for (const auto& t : c.err) err_expected += t;
        EXPECT_EQ(o.err, err_expected);
        const std::string log = read_text(*log_copy(m));
        for (const auto& t : c.log) EXPECT_THAT(log, HasSubstr(t));
        const std::string service_log = read_text(service_logs / L"service.log");
        for (const auto& t : c.service_log) EXPECT_THAT(service_log, HasSubstr(t + "\n"));
        EXPECT_EQ(std::count(service_log.begin(), service_log.end(), '\n'),
                  static_cast<std::ptrdiff_t>(c.service_log.size()))
            << service_log;
    }
}

}  // namespace
}  // namespace zorl_cli::install::testing
