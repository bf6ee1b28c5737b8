/*
 * Turns the arguments into a command, sees that it runs elevated and reduces the outcome to an
 * exit code. go() keeps a fixed order: parse, hold the own file, open the log, then branch on
 * elevation. An elevated process tries to take the lock and calls the environment's install or
 * uninstall; any other starts itself again with --elevated and passes on that copy's exit code.
 * The steps that change the system go through the functions of MainEnv, which system_main_env()
 * fills in, so a caller can replace them.
 */
#include "src/installer/entry.hpp"

#include <shellapi.h>

#include <optional>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "src/service/acl.hpp"
#include "src/service/admin_mutex.hpp"

namespace zorl_cli::install {
namespace {

namespace fs = std::filesystem;

const char* yes_no(bool b) { return b ? "true" : "false"; }

// For the log only: quotes inside an argument are not escaped. An empty list gives "[]".
std::string list_text(const std::vector<std::string>& args) {
    std::string text = "[";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) text += ", ";
        text += "\"" + args[i] + "\"";
    }
    return text + "]";
}

// Adds no quoting, so it suits only arguments without blanks or quotes. By the time elevate_self
// calls it, parse_args has let through nothing but its fixed switches.
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) text += " ";
        text += args[i];
    }
    return text;
}

// Success does not promise a process: the shell may accept a launch and give no handle, so the
// result can be empty and elevate_self tests for that.
std::expected<zorl::base::Handle, DWORD> shell_runas(const fs::path& exe,
                                                     const std::wstring& parameters) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Without this flag the shell returns no process handle, and there would be nothing to wait
    // on.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    // A named string, so that its text lives until ShellExecuteExW has read it; info keeps only
    // the pointer.
    const std::wstring file = exe.wstring();
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) return std::unexpected(::GetLastError());
    return zorl::base::Handle(info.hProcess);
}

// One run of the installer. It keeps references to the arguments and the environment, so both must
// outlive it; main() builds it and calls go() in one expression.
class Main {
  public:
    Main(const std::vector<std::string>& args, const MainEnv& env) : args_(args), env_(env) {}
    int go();

  private:
    void err(std::string_view t) const { env_.console.err(t); }
    int elevated(const InstallCommand& command, const OwnImage& self, InstallLog& log);
    int elevate_self(const InstallCommand& command, const OwnImage& self, InstallLog& log);

    const std::vector<std::string>& args_;
    const MainEnv& env_;
};

// Runs the command in this already elevated process. The lock is the existence of the named mutex,
// not its ownership: nothing here waits on it. Only an object with a trusted owner counts as
// another install; when the name is taken by something else, that is logged and the work goes on
// without the lock.
int Main::elevated(const InstallCommand& command, const OwnImage& self, InstallLog& log) {
    const std::string name = zorl::base::narrow(env_.lock_name);
    // Made here, only LocalSystem and the Administrators may open the lock. Its name is
    // the session's to take, though: one that an ordinary process made first (or took with
    // an object it does not let this process open, or of another kind) is not another
    // install, and is left alone rather than let it stop every install and uninstall.
    auto created = zorl_service::admin_mutex::create(env_.lock_name);
    std::optional<std::string> ignored;  // why the name's object is left alone
    if (!created.handle) {
        // These two codes mean that the name exists but cannot be opened as a mutex here: no
        // access, or an object of another kind. Other failures end the run with 3.
        if (created.error != ERROR_ACCESS_DENIED && created.error != ERROR_INVALID_HANDLE) {
            log.line("mutex", "acquire_failed: create_failed");
            err("无法创建安装互斥（create_failed），已中止\n");
            err(fmt::format("日志：{}\n", zorl::base::path_to_utf8(log.path())));
            return 3;
        }
        ignored =
            fmt::format("安装互斥 {} 已被本进程打不开的对象占用（Win32 {}）", name, created.error);
    } else if (created.existing) {
        // The handle to an object that was already there is closed in both cases below, so that
        // this process does not keep the name alive.
        created.handle.reset();
        if (created.existing->trusted) {
            log.line("busy", fmt::format("{} 已被占用", name));
            err("另一个 zorl-cli 后台服务安装/卸载正在进行，请稍后再试\n");
            err(fmt::format("日志：{}\n", zorl::base::path_to_utf8(log.path())));
            return 5;
        }
        ignored = fmt::format("安装互斥 {} 的属主 {} 不是 SYSTEM 或 Administrators", name,
                              created.existing->sid);
    }
    if (ignored) {
        log.line("mutex", fmt::format("ignored: {}", *ignored));
        err(fmt::format("{}，不理会它，本次不串行化\n", *ignored));
    } else {
        log.line("mutex", fmt::format("acquired {}", name));
    }
    // Held until the command has returned, since the name lasts only while some handle to it is
    // open. It is empty when the name was ignored.
    const zorl::base::Handle mutex = std::move(created.handle);
    if (const auto* install = std::get_if<Install>(&command))
        return env_.install(install->start, self, log);
    return env_.uninstall(log);
}

// Starts the elevated copy, waits for it and returns its exit code. "--install --no-start" is
// relaunched as "--install --no-start --elevated"; go() comes here only when that last switch is
// absent, so the copy does not see it twice.
int Main::elevate_self(const InstallCommand& command, const OwnImage& self, InstallLog& log) {
    // The held file can be neither renamed nor replaced while the elevated copy runs, and that
    // copy proves for itself that the file it holds is the one it runs from.
    const std::string parameters = joined(args_) + " --elevated";
    log.line("elevate",
             fmt::format("relaunch={} params={}", zorl::base::path_to_utf8(self.path), parameters));
    auto launched = env_.run_elevated(self.path, zorl::base::widen(parameters));
    if (!launched) {
        // A refusal at the prompt gets a message of its own that fits the command. Both launch
        // failures end with 1, no elevation.
        if (launched.error() == ERROR_CANCELLED) {
            log.line("elevate", "uac_cancelled");
            err(std::holds_alternative<Uninstall>(command) ? "已取消管理员授权，后台服务未卸载\n"
                                                           : "已取消管理员授权，后台服务未安装\n");
            return 1;
        }
        log.line("elevate", fmt::format("shell_execute_failed win32={}", launched.error()));
        err(fmt::format("无法请求管理员权限（Win32 {}）\n", launched.error()));
        return 1;
    }
    if (!*launched) {
        log.line("elevate", "no_process_handle");
        err("提权进程没有返回句柄\n");
        return 3;
    }
    const zorl::base::Handle process = std::move(*launched);
    const DWORD waited =
        ::WaitForSingleObject(process.get(), static_cast<DWORD>(env_.elevated_wait.count()));
    // The copy is not stopped on a timeout and may still finish its work. The message names ten
    // minutes, the default elevated_wait of 600000 ms, so the two have to change together.
    if (waited == WAIT_TIMEOUT) {
        err("等待提权进程超时（10 分钟）\n");
        return 3;
    }
    if (waited != WAIT_OBJECT_0) {
        err(fmt::format("等待提权进程失败（Win32 {}）\n", ::GetLastError()));
        return 3;
    }
    DWORD exit_code = 0;
    if (!::GetExitCodeProcess(process.get(), &exit_code)) {
        err(fmt::format("读取提权进程退出码失败（Win32 {}）\n", ::GetLastError()));
        return 3;
    }
    log.line("elevate", fmt::format("child_exit={}", exit_code));
    return static_cast<int>(exit_code);
}

int Main::go() {
    const auto command = parse_args(args_);
    if (!command) {
        err(fmt::format("{}\n", command.error()));
        err("用法：zorl-cli-service --install [--no-start] | --uninstall\n");
        return 2;
    }
    // The first step of the work: the program's own file, held until the run ends. A program
    // swapped in at its name after this one started is refused here, before anything is
    // logged or changed.
    const auto self = env_.hold_own_image();
    if (!self) {
        err(fmt::format("{}\n", self.error()));
        return 3;
    }
    InstallLog log = InstallLog::open(env_.log_places(env_.is_elevated()));
    log.line("start", fmt::format("args={}", list_text(args_)));
    const bool is_elevated = env_.is_elevated();
    log.line("env", fmt::format("elevated={} command={} log={}", yes_no(is_elevated),
                                to_text(*command), zorl::base::path_to_utf8(log.path())));
    if (is_elevated) return elevated(*command, *self, log);

    // Both alternatives have this field, so one generic lambda reads it from either.
    const bool flag = std::visit([](const auto& c) { return c.already_elevated; }, *command);
    if (flag) {
        // An elevated copy that is still not elevated never relaunches itself again.
        log.line("abort", "elevated_flag_but_not_elevated");
        err("提权重启后仍没有管理员权限，已中止\n");
        return 1;
    }
    if (std::holds_alternative<Uninstall>(*command)) {
        // The calling user's own proxy setting, before the prompt.
        const auto cleared = env_.clear_loopback_proxy();
        // A failed clearing is only logged and the uninstall goes on. As it comes before the
        // prompt, a cleared setting stays cleared even if the user then cancels.
        log.line("proxy", cleared ? fmt::format("parent={}", sysproxy::to_string(*cleared))
                                  : fmt::format("parent=failed: {}", cleared.error()));
    }
    return elevate_self(*command, *self, log);
}

}  // namespace

std::string to_text(const InstallCommand& command) {
    if (const auto* i = std::get_if<Install>(&command))
        return fmt::format("Install {{ start: {}, already_elevated: {} }}", yes_no(i->start),
                           yes_no(i->already_elevated));
    return fmt::format("Uninstall {{ already_elevated: {} }}",
                       yes_no(std::get<Uninstall>(command).already_elevated));
}

// The switches after --install may stand in either order. Repeats are judged before unknown words,
// so "--install --no-start --no-start --x" is reported as a repeat, not as an unsupported
// argument.
std::expected<InstallCommand, std::string> parse_args(const std::vector<std::string>& args) {
    if (args.empty()) return std::unexpected(std::string("缺少子命令"));
    if (args[0] == "--install") {
        int no_start = 0, elevated = 0;
        for (std::size_t i = 1; i < args.size(); ++i) {
            no_start += args[i] == "--no-start";
            elevated += args[i] == "--elevated";
        }
        if (no_start > 1 || elevated > 1) return std::unexpected(std::string("--install 参数重复"));
        for (std::size_t i = 1; i < args.size(); ++i)
            if (args[i] != "--no-start" && args[i] != "--elevated")
                return std::unexpected(fmt::format("--install 不支持参数 {}", args[i]));
        // "--install --no-start --elevated" counts 1 and 1 and gives start = false,
        // already_elevated = true; "--install" alone gives true and false.
        return Install{no_start == 0, elevated == 1};
    }
    if (args[0] == "--uninstall") {
        if (args.size() == 1) return Uninstall{false};
        // At most one switch fits after --uninstall, so a repeated --elevated ends here as too
        // many arguments.
        if (args.size() > 2) return std::unexpected(std::string("--uninstall 参数过多"));
        if (args[1] != "--elevated")
            return std::unexpected(fmt::format("--uninstall 不支持参数 {}", args[1]));
        return Uninstall{true};
    }
    return std::unexpected(fmt::format("未知子命令：{}", args[0]));
}

MainEnv system_main_env() {
    MainEnv env;
    env.hold_own_image = []() -> std::expected<OwnImage, std::string> {
        auto exe = zorl::base::current_exe_path();
        if (!exe)
            return std::unexpected(fmt::format("读取自身路径失败：{}", exe.error().describe()));
        return install::hold_own_image(*exe);
    };
    env.is_elevated = [] { return install::is_elevated(); };
    env.run_elevated = shell_runas;
    env.log_places = [](bool elevated) {
        // Starts from the system's places and then sets three fields: the elevation asked for, the
        // data folder (cleared when it cannot be determined) and the function that prepares the
        // log folder.
        InstallLogPlaces places = system_log_places();
        places.elevated = elevated;
        // The log goes to the data folder that the install writes.
        if (auto data = system_install_env().program_data(); data)
            places.program_data = *data;
        else
            places.program_data.reset();
        places.ensure_log_dir = [](const fs::path& data_dir) {
            return zorl_service::acl::ensure_log_dir(data_dir);
        };
        return places;
    };
    env.install = [](bool start, const OwnImage& self, InstallLog& log) {
        return install::install(start, self, log);
    };
    env.uninstall = [](InstallLog& log) { return install::uninstall(log); };
    env.clear_loopback_proxy = [] { return sysproxy::clear_loopback_proxy(); };
    return env;
}

int main(const std::vector<std::string>& args, const MainEnv& env) { return Main(args, env).go(); }

}  // namespace zorl_cli::install
