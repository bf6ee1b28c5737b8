/*
 * Removes the service and what it left on the machine in numbered stages, driven by Run::go(),
 * which reports to the console and the install log. Failures with the service, the executable, the
 * runtime or the data folder end the run with 3 or 4; the adapter, proxy and DNS stages only warn.
 * The data folder is checked once the service is gone and before anything in it is used, and the
 * handle from that check stays in checked_ until step6() deletes through it. UninstallEnv supplies
 * many of the actions as callbacks, which system_uninstall_env() binds to the real system.
 */
#include "src/installer/uninstall.hpp"

#include <fmt/format.h>

#include "base/dir_handle.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "src/service/client_pin.hpp"
#include "src/installer/file_ops.hpp"
#include "src/service/adapter.hpp"
#include "src/service/tun_server.hpp"
#include "zorl-tun/identity.hpp"

namespace zorl_cli::install {
namespace {

namespace fs = std::filesystem;
using zorl::base::path_to_utf8;
namespace svclog = zorl_service::svclog;

const char* yes_no(bool b) { return b ? "true" : "false"; }

// The result has two layers: no value when the system folder is unknown, an error when ipconfig
// could not be started or waited for, otherwise its exit code, which step4() judges. The full path
// keeps the search path from picking another ipconfig.exe.
std::optional<std::expected<std::uint32_t, std::string>> system_flush_dns() {
    wchar_t buffer[260];
    const UINT n = ::GetSystemDirectoryW(buffer, 260);
    // GetSystemDirectoryW returns 0 on failure and the needed size when the buffer is too small,
    // so both ends are tested before the buffer is used.
    if (n == 0 || n >= 260) return std::nullopt;
    const fs::path ipconfig = fs::path(std::wstring(buffer, n)) / L"ipconfig.exe";
    std::wstring command = zorl::base::process::quote_argument(ipconfig.wstring()) + L" /flushdns";
    zorl::base::process::StdHandles handles{::GetStdHandle(STD_INPUT_HANDLE),
                                            ::GetStdHandle(STD_OUTPUT_HANDLE),
                                            ::GetStdHandle(STD_ERROR_HANDLE)};
    // Inherited standard streams must be inheritable handles.
    for (HANDLE* h : {&handles.input, &handles.output, &handles.error}) {
        // A stream that is missing or cannot be made inheritable is passed as null, so that the
        // flush still runs without it.
        if (*h == INVALID_HANDLE_VALUE || *h == nullptr ||
            !::SetHandleInformation(*h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
            *h = nullptr;
    }
    auto child = zorl::base::process::start(ipconfig.wstring(), std::move(command),
                                            CREATE_NO_WINDOW, handles);
    if (!child) return std::unexpected(child.error().describe());
    // There is no time limit: the uninstall continues only when ipconfig has ended.
    if (!child->wait(zorl::base::process::kForever))
        return std::unexpected(zorl::base::Win32Error::last().describe());
    const auto code = child->exit_code();
    if (!code) return std::unexpected(zorl::base::Win32Error::last().describe());
    return *code;
}

// The state of one uninstall. It keeps references to the log and the environment, so both must
// outlive it. The paths are empty until go() fills them, and the steps rely on that.
class Run {
  public:
    Run(InstallLog& log, const UninstallEnv& env) : log_(log), env_(env) {}
    int go();

  private:
    void out(std::string_view t) const { env_.paths.console.out(t); }
    void err(std::string_view t) const { env_.paths.console.err(t); }
    void slog(std::string_view level, std::string_view message) const {
        // There is no service log before the data folder has passed its check, when it failed, or
        // after step6() has let it go; messages are then dropped here and the callers need not
        // test.
        if (svc_) svclog::log(*svc_, level, message);
    }
    int step1();
    void step3();
    void step4();
    int step5();
    int remove_runtime();
    std::expected<zorl::base::FileHandle, std::string> check_data_dir() const;
    int step6();

    InstallLog& log_;
    const UninstallEnv& env_;
    fs::path install_dir_, target_, runtime_, data_dir_;
    // Set when the executable can only go at the next restart; step6() records it in the install
    // log.
    bool pending_reboot_ = false;
    std::shared_ptr<svclog::ServiceLog> svc_;
    // The data folder as its check before step 2 found it: held open (no handle: there was
    // none), or why it failed.
    std::expected<zorl::base::FileHandle, std::string> checked_;
};

// Stops the service before deleting its registration, because the executable is deleted later and
// must not be running then. Returns 3 on failure, which ends the run before files are touched; a
// service that is not installed counts as done.
int Run::step1() {
    out("[1/8] 停止并删除服务\n");
    auto state = query_service_state();
    if (!state) {
        err(fmt::format("{}\n", state.error()));
        return 3;
    }
    log_.line("uninstall-state", fmt::format("installed={} running={}", yes_no(state->installed),
                                             yes_no(state->running)));
    if (!state->installed) {
        out("      服务未安装，跳过\n");
        return 0;
    }
    // A service that is already stopped is success here, so the running flag is needed only for
    // the log.
    if (auto stopped = stop_service(env_.paths.timing); !stopped) {
        log_.line("uninstall-stop", fmt::format("failed: {}", stopped.error()));
        err(fmt::format("停止服务失败：{}\n", stopped.error()));
        err("卸载中止：服务仍在运行，不能删除二进制\n");
        return 3;
    }
    log_.line("uninstall-stop", "ok");
    if (auto deleted = delete_service(env_.paths.timing); !deleted) {
        log_.line("uninstall-delete-service", fmt::format("failed: {}", deleted.error()));
        err(fmt::format("删除服务失败：{}\n", deleted.error()));
        return 3;
    }
    log_.line("uninstall-delete-service", "ok");
    out(fmt::format("      已停止并删除 {}\n", service_name()));
    return 0;
}

// Has no result to return: whatever happens to the adapter, the uninstall goes on, and a problem
// becomes a warning.
void Run::step3() {
    out("[3/8] 检查 Wintun 适配器残留\n");
    const bool was_present = env_.adapter_present();
    // Gives the adapter time to disappear by itself, now that the service is gone, before removal
    // is tried.
    env_.wait_adapter_gone();
    const auto removed = env_.remove_leftover_adapters();
    if (!removed) {
        log_.line("uninstall-wintun", fmt::format("failed: {}", removed.error()));
        out(fmt::format("      移除失败：{}\n", removed.error()));
        slog("error", fmt::format("卸载：Wintun 适配器移除失败，可能残留：{}", removed.error()));
        err(fmt::format("警告：Wintun 适配器可能残留：{}\n", removed.error()));
    } else if (*removed) {
        log_.line("uninstall-wintun", "removed");
        out("      已移除残留的 Wintun 适配器\n");
        slog("warn", "卸载：已移除残留的 Wintun 适配器");
    } else if (was_present) {
        log_.line("uninstall-wintun", "still_present");
        out("      适配器仍存在，但没能从 PnP 列表移除\n");
        slog("warn", "卸载：Wintun 适配器仍在，PnP 移除未命中");
        err(fmt::format("警告：Wintun 适配器可能残留（{}）\n", zorl_tun::identity::adapter_name()));
    } else {
        log_.line("uninstall-wintun", "absent");
        out("      没有残留\n");
    }
}

// Proxy and DNS are handled independently: a failure of the first does not skip the second, and
// neither changes the exit code.
void Run::step4() {
    out("[4/8] 清理系统代理与 DNS 缓存\n");
    using sysproxy::ProxyCleanup;
    const auto proxy = env_.clear_loopback_proxy();
    if (!proxy) {
        log_.line("uninstall-proxy", fmt::format("child_failed: {}", proxy.error()));
        out(fmt::format("      清理系统代理失败：{}\n", proxy.error()));
        slog("error", fmt::format("卸载：清理系统代理失败：{}", proxy.error()));
        err(fmt::format("警告：系统代理可能仍有残留：{}\n", proxy.error()));
    } else if (*proxy == ProxyCleanup::Cleared) {
        log_.line("uninstall-proxy", "child=Cleared");
        out("      已关闭仍指向本机回环的系统代理\n");
        slog("warn", "卸载：已清理残留的系统代理");
    } else if (*proxy == ProxyCleanup::NotApplicable) {
        log_.line("uninstall-proxy", "child=NotApplicable");
        out("      没有指向本机回环的系统代理\n");
    } else {
        // Something still listens on the port, perhaps another proxy in use, so the setting is
        // left alone and the user is told to look.
        log_.line("uninstall-proxy", "child=PortStillListening");
        out("      系统代理指向的本机端口仍有进程监听，未改动\n");
        slog("warn", "卸载：系统代理指向的本机端口仍被占用，代理设置保留未动");
        err("警告：系统代理仍指向本机端口，可能有残留；确认该端口不是其它代理后再手工关闭\n");
    }

    const auto dns = env_.flush_dns();
    // The outer layer is tested first, then the inner error, then the exit code; dereferencing in
    // another order would read a value that is not there.
    if (!dns) {
        log_.line("uninstall-dns", "system_dir_missing");
        slog("warn", "卸载：无法定位系统目录，跳过刷新 DNS 缓存");
        err("警告：无法定位系统目录，跳过刷新 DNS 缓存\n");
    } else if (!*dns) {
        log_.line("uninstall-dns", fmt::format("exec_failed: {}", dns->error()));
        slog("warn", fmt::format("卸载：无法执行 ipconfig /flushdns：{}", dns->error()));
        err(fmt::format("警告：无法刷新 DNS 缓存：{}\n", dns->error()));
    } else if (**dns == 0) {
        log_.line("uninstall-dns", "ok");
        out("      已刷新 DNS 解析缓存\n");
    } else {
        const std::string code = fmt::format("Some({})", **dns);
        log_.line("uninstall-dns", fmt::format("failed exit={}", code));
        slog("warn", fmt::format("卸载：刷新 DNS 缓存失败（退出码 {}）", code));
        err(fmt::format("警告：刷新 DNS 缓存失败（退出码 {}）\n", code));
    }
}

// Empties the installation folder from the inside: the executable, then the runtime, and last the
// folder itself, which can only be removed when nothing is left in it. Returns 4 when the
// executable or the runtime cannot be dealt with.
int Run::step5() {
    out("[5/8] 删除服务二进制与空安装目录\n");
    const std::string target = path_to_utf8(target_);
    // An executable that is already gone is passed over, so an uninstall that was broken off can
    // be run again.
    if (regular_file_at(target_) || folder_at(target_)) {
        const auto removed = remove_or_schedule(target_);
        if (!removed) {
            log_.line("uninstall-image", fmt::format("failed {}: {}", target, removed.error()));
            err(fmt::format("删除 {} 失败：{}\n", target, removed.error()));
            return 4;
        }
        // True means that the file was in use and has been scheduled for the next restart instead
        // of being deleted now.
        if (*removed) {
            pending_reboot_ = true;
            log_.line("uninstall-image", fmt::format("pending_reboot {}", target));
            out(fmt::format("      文件正在使用（卸载程序自身），已安排在下次重启时删除：{}\n",
                            target));
        } else {
            log_.line("uninstall-image", fmt::format("deleted {}", target));
            out(fmt::format("      已删除 {}\n", target));
        }
    }
    // The executable still occupies the folder, so the folder is scheduled too, after its file.
    // The result is ignored, as a failure would only leave a folder behind.
    if (pending_reboot_) (void)delete_on_reboot(install_dir_);

    if (const int code = remove_runtime(); code != 0) return code;

    const std::string folder = path_to_utf8(install_dir_);
    // RemoveDirectoryW takes only an empty folder, so files that do not belong to the installation
    // survive. A folder that stays does not fail the step, and one that is already missing is not
    // mentioned.
    if (::RemoveDirectoryW(install_dir_.c_str())) {
        out(fmt::format("      已删除空目录 {}\n", folder));
    } else {
        const auto e = zorl::base::Win32Error::last();
        if (!zorl::base::is_not_found(e))
            out(fmt::format("      目录仍非空（可能是待重启删除的二进制），保留：{}\n", folder));
    }
    return 0;
}

// Returns 0 when the runtime folder was deleted or was not there, and 4 when it is a link or
// cannot be opened or deleted.
int Run::remove_runtime() {
    const std::string runtime = path_to_utf8(runtime_);
    // Declared outside the block so that the result outlives the handle and is reported only after
    // the handle is closed.
    std::expected<void, zorl::base::Win32Error> removed;
    {
        // Judged and deleted through one handle: a link is refused, never followed.
        auto held = zorl::base::open_no_follow(runtime_, DELETE | FILE_READ_ATTRIBUTES);
        if (!held && zorl::base::is_not_found(held.error())) return 0;
        if (held) {
            const auto info = zorl::base::entry_info(held->get());
            if (info && info->reparse_point()) {
                log_.line("uninstall-runtime", "refused_reparse_point");
                err(fmt::format("拒绝删除 reparse point {}：请人工确认后处理\n", runtime));
                return 4;
            }
            removed = zorl::base::remove_tree_at(held->get());
        } else {
            // An open that failed for another reason than a missing folder, such as denied access,
            // goes through the same report as a failed deletion.
            removed = std::unexpected(held.error());
        }
    }  // the last handle is closed: the deletion has taken effect
    if (!removed) {
        log_.line("uninstall-runtime", fmt::format("failed: {}", removed.error().describe()));
        err(fmt::format("删除 {} 失败：{}\n", runtime, removed.error().describe()));
        return 4;
    }
    log_.line("uninstall-runtime", fmt::format("removed {}", runtime));
    out(fmt::format("      已删除 {}\n", runtime));
    return 0;
}

// An environment that sets no check of its own gets the real one, so leaving the callback empty
// does not switch the check off.
std::expected<zorl::base::FileHandle, std::string> Run::check_data_dir() const {
    return env_.check_data_dir ? env_.check_data_dir(data_dir_) : check_data_folders(data_dir_);
}

int Run::step6() {
    out("[6/8] 删除数据目录（含日志）\n");
    // The copy is made before anything is deleted; when there is none, the step continues without
    // it.
    if (const auto copy = log_.copy_out()) {
        log_.line("uninstall-copy", fmt::format("log_copy={}", path_to_utf8(*copy)));
        out(fmt::format("      安装日志副本：{}\n", path_to_utf8(*copy)));
    }
    const std::string data = path_to_utf8(data_dir_);
    // Written ahead of the deletion, so exit=0 is the expected outcome. A refusal or failure below
    // adds its own line and returns 4.
    log_.line("uninstall-final", fmt::format("about_to_delete data={} pending_reboot={} exit=0",
                                             data, yes_no(pending_reboot_)));
    // Looks at the path as it is now: a link may have taken the folder's place since the check,
    // while the held handle would still refer to the earlier folder.
    if (is_reparse_point(data_dir_)) {
        log_.line("uninstall-data", "refused_reparse_point");
        err(fmt::format("拒绝删除 reparse point {}：请人工确认后处理\n", data));
        return 4;
    }
    // Only the folder that passed the check is deleted, through the handle the check held;
    // when there was none then, what is there now is checked first.
    if (checked_ && !checked_->valid()) checked_ = check_data_dir();
    // Reached with the error of the first check, which go() let pass with a warning, or of the
    // repeated one. Either way the folder stays.
    if (!checked_) {
        log_.line("uninstall-data", fmt::format("refused_check_failed: {}", checked_.error()));
        err(fmt::format("拒绝删除未通过检查的数据目录 {}：{}；请人工确认后处理\n", data,
                        checked_.error()));
        return 4;
    }
    zorl::base::FileHandle folder = std::move(*checked_);
    // No handle even now means that there is no data folder, which is success.
    if (!folder) return 0;
    // Nothing is written to the service log any more: its handle goes first, so that the
    // folder can go on systems that keep a deleted open file's name until its last close.
    svc_.reset();
    auto removed = zorl::base::remove_tree_at(folder.get());
    // The deletion takes effect when the handle closes, so it is closed before success is
    // reported; the outcome is already kept in removed.
    folder.reset();
    if (!removed) {
        log_.line("uninstall-data", fmt::format("failed: {}", removed.error().describe()));
        err(fmt::format("删除 {} 失败：{}\n", data, removed.error().describe()));
        return 4;
    }
    out(fmt::format("      已删除 {}\n", data));
    return 0;
}

// Runs the steps in order and stops at the first code that is not 0. A failure in step5()
// therefore leaves the data folder in place, with its logs, for another attempt.
int Run::go() {
    const InstallEnv& p = env_.paths;
    auto program_files = p.program_files();
    if (!program_files) {
        err(fmt::format("{}\n", program_files.error()));
        return 3;
    }
    auto program_data = p.program_data();
    if (!program_data) {
        err(fmt::format("{}\n", program_data.error()));
        return 3;
    }
    install_dir_ = *program_files / program_folder;
    target_ = install_dir_ / L"zorl-cli-service.exe";
    runtime_ = install_dir_ / L"runtime";
    data_dir_ = *program_data / program_folder;
    log_.line(
        "uninstall-paths",
        fmt::format("program_files={} program_data={} target={} data={} install_dir={}",
                    path_to_utf8(*program_files), path_to_utf8(*program_data),
                    path_to_utf8(target_), path_to_utf8(data_dir_), path_to_utf8(install_dir_)));
    // Compares the data folder worked out here with the one the service uses, before the service
    // is touched; on a mismatch nothing is removed.
    if (auto same = check_pin_location(data_dir_, p.service_data_dir); !same) {
        err(fmt::format("{}\n", same.error()));
        log_.line("uninstall-identity", "mismatch");
        return 3;
    }
    if (const int code = step1(); code != 0) return code;

    // From here on the uninstall no longer returns 3.
    // The service log and the kernel's pid record live in the data folder: it is checked first,
    // so that a folder someone else made steers no elevated write and no process kill.
    checked_ = check_data_dir();
    // A missing data folder also passes, as a value without a handle, so this can run before the
    // folder exists; step6() then checks what stands there by that time.
    if (checked_) svc_ = env_.open_service_log(data_dir_ / L"logs");
    out("[2/8] 清理遗留 sing-box\n");
    // A failed check does not end the run here. The sweep is skipped and steps 3 to 5 still run,
    // but step6() will refuse the folder and return 4.
    if (!checked_) {
        log_.line("uninstall-sweep", fmt::format("skipped: {}", checked_.error()));
        err(fmt::format("警告：数据目录未通过检查，跳过遗留 sing-box 的清理：{}\n",
                        checked_.error()));
    } else {
        if (env_.reap_orphan) env_.reap_orphan(svc_);
        log_.line("uninstall-sweep", "ok");
        out("      已按 pid 记录核对并清理\n");
    }

    step3();
    step4();
    if (const int code = step5(); code != 0) return code;
    if (const int code = step6(); code != 0) return code;

    // Stages 7 and 8 are messages only, printed when the steps before them have returned 0.
    out("[7/8] 卸载完成\n");
    log_.line("uninstall-done", "exit=0");
    out("[8/8] 应用目录与快捷方式由 NSIS 卸载器删除；服务、代理与数据目录已在此清理\n");
    return 0;
}

}  // namespace

std::expected<zorl::base::FileHandle, std::string> check_data_folders(
    const fs::path& data_dir, const zorl_service::acl::DescriptorReader& read) {
    // Names the folder and the error code; denied access, for example, ends in "Win32 5".
    const auto unreadable = [](std::string_view label, const zorl::base::Win32Error& e) {
        return std::unexpected(fmt::format("读取{}的 ACL 失败（Win32 {}）", label, e.code));
    };
    // What is not there holds nothing to act on; what is there must pass.
    auto data = zorl::base::open_no_follow(data_dir, held_folder_access | DELETE);
    if (!data) {
        if (zorl::base::is_not_found(data.error())) return zorl::base::FileHandle();
        return unreadable("数据目录", data.error());
    }
    // Judged through the open handle, so the folder that passes is the same one that is later
    // returned and deleted.
    if (auto ok = check_held_folder(data->get(), data_dir, "数据目录", read); !ok)
        return std::unexpected(ok.error());
    const struct {
        const wchar_t* name;
        std::string_view label;
    } folders[] = {{L"tun", "配置目录"}, {L"logs", "日志目录"}};
    for (const auto& f : folders) {
        // Opening by name below the held folder keeps the lookup inside it, even if the path is
        // made to lead elsewhere meanwhile. The access asked for is just enough to read attributes
        // and the security descriptor.
        auto sub = zorl::base::open_child(data->get(), f.name,
                                          {.access = FILE_READ_ATTRIBUTES | READ_CONTROL});
        if (!sub) {
            // A subfolder that does not exist is no failure; the loop goes on to the next one.
            if (zorl::base::is_not_found(sub.error())) continue;
            return unreadable(f.label, sub.error());
        }
        if (auto ok = check_held_folder(sub->get(), data_dir / f.name, f.label, read); !ok)
            return std::unexpected(ok.error());
    }
    // Only the data folder stays open for the caller; the handles of the subfolders were closed at
    // the end of their loop pass.
    return std::move(*data);
}

// Binds the callbacks to the real system. The lambdas capture nothing, so the environment can be
// copied and kept freely.
UninstallEnv system_uninstall_env() {
    UninstallEnv env;
    env.paths = system_install_env();
    env.check_data_dir = [](const fs::path& data) { return check_data_folders(data); };
    env.open_service_log = [](const fs::path& logs) { return svclog::open_in(logs, false); };
    env.reap_orphan = [](const std::shared_ptr<svclog::ServiceLog>& log) {
        // The server lives only for this call, so it cannot keep the service log open until
        // step6() has to release it.
        zorl_service::TunServer server(log);
        zorl_service::server::reap_orphan(server);
    };
    env.adapter_present = [] {
        return zorl_service::wintun::adapter_present(zorl_tun::identity::adapter_name());
    };
    // The outcome of the wait is dropped because step3() tries the removal in either case.
    env.wait_adapter_gone = [] {
        (void)zorl_service::wintun::wait_adapter_gone(zorl_tun::identity::adapter_name(),
                                                      std::chrono::seconds(5));
    };
    env.remove_leftover_adapters = [] { return zorl_service::wintun::remove_leftover_adapters(); };
    env.clear_loopback_proxy = [] { return sysproxy::clear_loopback_proxy(); };
    env.flush_dns = system_flush_dns;
    return env;
}

// An environment made by the default argument lives until this call has returned, so the reference
// that Run keeps stays valid throughout.
int uninstall(InstallLog& log, const UninstallEnv& env) { return Run(log, env).go(); }

}  // namespace zorl_cli::install
