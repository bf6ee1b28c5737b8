/*
 * Carries out the install as one pass through go(), which works out every path first, checks that
 * the installer and the service mean the same data folder, and then runs the eight steps in order.
 * A failure before step 3 returns 3 directly, since no file has been touched yet; from step 3 on
 * each failure goes through fail(), which calls rollback(). What rollback may undo depends on two
 * facts recorded along the way: the service state before the stop, and whether the target
 * executable existed before the copy. Folders, console, timing and anchor come in through
 * InstallEnv, so a caller can replace them.
 */
#include "src/installer/install.hpp"

#include <knownfolders.h>

#include <fmt/format.h>

#include <cstdio>

#include "base/dir_handle.hpp"
#include "base/file.hpp"
#include "src/service/client_pin.hpp"
#include "src/installer/file_ops.hpp"
#include "src/installer/rules.hpp"
#include "src/service/acl.hpp"
#include "src/service/paths.hpp"
#include "zorl-tun/identity.hpp"

namespace zorl_cli::install {
namespace {

namespace fs = std::filesystem;
using zorl::base::path_to_utf8;

// Flushes after each piece because a step prints its opening text without a newline before it
// starts work; without the flush that text could sit in the buffer until the step was over.
void write_to(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

const char* yes_no(bool b) { return b ? "true" : "false"; }

// Filled by go() before step 1 and not changed afterwards. For example, with Program Files at
// C:\Program Files, target is C:\Program Files\zorl-cli\zorl-cli-service.exe and installed_runtime
// is the runtime folder beside it.
struct Paths {
    fs::path current_exe;
    fs::path program_files;
    fs::path program_data;
    fs::path install_dir;
    fs::path target;
    fs::path data_dir;
    fs::path client_image;
    fs::path package_runtime;
    fs::path installed_runtime;
    fs::path package_rules;
};

// One install attempt, meant for a single go(): state_, target_existed_ and package_ describe that
// attempt and are not reset. It keeps references to the image, the log and the environment, so all
// three must outlive it.
class Run {
  public:
    Run(bool start, const OwnImage& self, InstallLog& log, const InstallEnv& env)
        : start_(start), self_(self), log_(log), env_(env) {}

    int go();

  private:
    // Step progress goes to out; preparation errors, the abort of step 2 and the rollback report
    // go to err.
    void out(std::string_view t) const { env_.console.out(t); }
    void err(std::string_view t) const { env_.console.err(t); }
    // Prints the step's failure, rolls back and gives the exit code.
    int fail(std::string_view shown, bool restart, bool delete_service = false);
    void rollback(bool delete_service, bool restart);

    // When false, go() ends with success after the registration and leaves the service stopped.
    bool start_;
    // The running program's file, held since the very start of the run and proved to be the
    // running image: step 3 installs those bytes, not what somebody put at its name since.
    const OwnImage& self_;
    InstallLog& log_;
    const InstallEnv& env_;
    Paths p_;
    // The service as it was before step 2. It is not refreshed after the stop, so in rollback()
    // `running` still means that the service ran when the install began.
    ServiceState state_;
    // Stays false until step 3 looks at the target, and rollback() deletes the target when it is
    // false. Calling fail() before step 3 has set it would therefore delete the executable of an
    // existing installation.
    bool target_existed_ = false;
    // The package folder, held from the start in the same way: step 6 reads the runtime
    // through it, whatever its path leads to by then.
    std::expected<zorl::base::FileHandle, zorl::base::Win32Error> package_ =
        std::unexpected(zorl::base::Win32Error{ERROR_INVALID_HANDLE});
};

// Finishes the console line the step left open, then rolls back. `restart` asks for the old
// service to be started again; `delete_service` is passed as true only when this run created the
// registration.
int Run::fail(std::string_view shown, bool restart, bool delete_service) {
    out(fmt::format("失败：{}\n", shown));
    rollback(delete_service, restart);
    return 3;
}

// Undoes, in this order, the registration, the copied executable and the stop of the old service.
// Its scope ends there: an executable that was replaced is not put back, and the data folders, the
// pin, the runtime and the rules stay as the failed step left them. A failure in one part is
// reported and the next part still runs.
void Run::rollback(bool delete_service, bool restart) {
    const bool remove_binary = !target_existed_;
    log_.line("rollback",
              fmt::format("remove_binary={} delete_service={} was_running={} restart={}",
                          yes_no(remove_binary), yes_no(delete_service), yes_no(state_.running),
                          yes_no(restart)));
    if (delete_service) {
        // The namespace is spelled out because the bool parameter of the same name hides the
        // function here.
        if (auto deleted = install::delete_service(env_.timing); deleted)
            err("回滚：已删除本次注册的服务\n");
        else
            err(fmt::format("回滚：删除服务失败：{}\n", deleted.error()));
    }
    if (remove_binary) {
        if (::DeleteFileW(p_.target.c_str())) {
            err("回滚：已删除本次复制的二进制\n");
        } else {
            // The error code is taken before any other call can overwrite it. A missing file is
            // passed over silently, since the copy may have failed before anything appeared at the
            // target.
            const auto e = zorl::base::Win32Error::last();
            if (!zorl::base::is_not_found(e))
                err(fmt::format("回滚：删除二进制失败（{}）：{}\n", path_to_utf8(p_.target),
                                e.describe()));
        }
    }
    // Three conditions must hold: the caller asked for it, the service was running before this
    // run, and a file is at the target. After a failed first install nothing is started, because
    // state_.running is false.
    if (restart && state_.running && regular_file_at(p_.target)) {
        if (auto started = start_service(env_.timing); started)
            err("回滚：已重新启动原有服务\n");
        else
            err(fmt::format("回滚：原有服务未能重新启动：{}\n", started.error()));
    }
    log_.line("install-failed", "exit=3");
    err("安装失败，已按上述范围回滚\n");
}

int Run::go() {
    // Preparation: nothing is changed before the service state is known.
    auto program_files = env_.program_files();
    if (!program_files) {
        err(fmt::format("{}\n", program_files.error()));
        return 3;
    }
    auto program_data = env_.program_data();
    if (!program_data) {
        err(fmt::format("{}\n", program_data.error()));
        return 3;
    }
    p_.current_exe = self_.path;
    const fs::path package = p_.current_exe.parent_path();
    // The result is stored without being checked here; if the open failed, the error surfaces in
    // step 6. The folder is opened without following a link, so that step 6 can see whether the
    // name itself is a reparse point.
    package_ = zorl::base::open_no_follow(
        package, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES);
    p_.program_files = *program_files;
    p_.program_data = *program_data;
    p_.install_dir = p_.program_files / program_folder;
    p_.target = p_.install_dir / L"zorl-cli-service.exe";
    p_.data_dir = p_.program_data / program_folder;
    p_.client_image = package / L"zorl-cli.exe";
    p_.package_runtime = package / L"runtime";
    p_.installed_runtime = p_.target.parent_path() / L"runtime";
    p_.package_rules = package / L"resources" / L"rules";
    log_.line("install-paths",
              fmt::format("program_files={} program_data={} target={} data={}",
                          path_to_utf8(p_.program_files), path_to_utf8(p_.program_data),
                          path_to_utf8(p_.target), path_to_utf8(p_.data_dir)));
    // Steps 4, 5 and 7 all work on this data folder, so it has to be the one the service computes
    // for itself. The test comes before the service is stopped, which means a mismatch needs no
    // rollback.
    if (auto same = check_pin_location(p_.data_dir, env_.service_data_dir); !same) {
        err(fmt::format("{}\n", same.error()));
        log_.line("install-identity", "mismatch");
        return 3;
    }
    auto state = query_service_state();
    if (!state) {
        err(fmt::format("{}\n", state.error()));
        return 3;
    }
    state_ = *state;
    log_.line("install-state", fmt::format("installed={} running={}", yes_no(state_.installed),
                                           yes_no(state_.running)));

    // 1: state.
    out(fmt::format("[1/8] 服务状态：{}\n", !state_.installed ? "未安装"
                                            : state_.running  ? "已安装、运行中"
                                                              : "已安装、已停止"));
    // 2: stop the existing service; nothing is replaced while it runs.
    if (!state_.installed) {
        out("[2/8] 没有现有服务，跳过停止\n");
    } else {
        out("[2/8] 停止现有服务 … ");
        log_.line("install-step", "stop-existing");
        if (auto stopped = stop_service(env_.timing); !stopped) {
            log_.line("install-stop", fmt::format("failed: {}", stopped.error()));
            out(fmt::format("失败：{}\n", stopped.error()));
            err("安装中止：旧服务没有停下来，不能替换二进制\n");
            // Returns directly instead of calling fail(): target_existed_ is still false at this
            // point, so a rollback would delete the executable of the service that would not stop.
            return 3;
        }
        log_.line("install-stop", "stopped");
        out("已停止\n");
    }
    // 3: the service executable.
    target_existed_ = regular_file_at(p_.target);
    out(fmt::format("[3/8] 复制 {} → {} … ", path_to_utf8(p_.current_exe),
                    path_to_utf8(p_.target)));
    log_.line("install-copy",
              fmt::format("source={} target={} target_existed={}", path_to_utf8(p_.current_exe),
                          path_to_utf8(p_.target), yes_no(target_existed_)));
    // When the installer is started from the installed executable there is nothing to copy, and
    // replacing it would mean displacing the file that self_ holds open. target_existed_ is true
    // in that case, so a later rollback leaves the running program's file alone.
    if (!same_location(p_.current_exe, p_.target)) {
        const auto copied = copy_into_place(self_.file.get(), p_.target);
        if (!copied) {
            log_.line("install-copy", fmt::format("failed: {}", copied.error()));
            return fail(copied.error(), true);
        }
    }
    log_.line("install-copy", "ok");
    out("完成\n");
    // 4: the protected data folders.
    out("[4/8] 收紧数据目录 ACL … ");
    // Comes before the pin and the rules because both are written for this data folder, whose
    // protection has to be in place first.
    if (auto secured = env_.ensure_data_dirs(p_.data_dir); !secured) {
        log_.line("install-acl", fmt::format("failed: {}", secured.error()));
        return fail(secured.error(), true);
    }
    log_.line("install-acl", "ok");
    out("完成\n");
    // 5: the client pin. A failure leaves a stopped service stopped.
    out("[5/8] 钉住客户端哈希 … ");
    auto pinned = pin_client(p_.client_image, p_.data_dir);
    if (!pinned) {
        log_.line("install-client-pin", fmt::format("failed source={} error={}",
                                                    path_to_utf8(p_.client_image), pinned.error()));
        return fail(pinned.error(), false);
    }
    // At most the first 12 characters of the digest, for the console and the log.
    const std::string short_digest = pinned->substr(0, 12);
    log_.line("install-client-pin",
              fmt::format("ok source={} hash={}…", path_to_utf8(p_.client_image), short_digest));
    out(fmt::format("完成（{}…）\n", short_digest));
    // 6: the runtime.
    out(fmt::format("[6/8] 投放运行时 {} → {} … ", path_to_utf8(p_.package_runtime),
                    path_to_utf8(p_.installed_runtime)));
    log_.line("install-runtime",
              fmt::format("source={} target={}", path_to_utf8(p_.package_runtime),
                          path_to_utf8(p_.installed_runtime)));
    // The package's runtime folder, reached through the package folder held since the start;
    // neither may be a reparse point.
    auto runtime = package_
                       ? zorl::base::open_child(
                             package_->get(), L"runtime",
                             {.access = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES})
                       : std::expected<zorl::base::FileHandle, zorl::base::Win32Error>(
                             std::unexpected(package_.error()));
    // Passes the first error along: a package folder that did not open becomes the error of
    // `runtime`, and that in turn the error of `runtime_info`.
    const auto runtime_info = runtime
                                  ? zorl::base::entry_info(runtime->get())
                                  : std::expected<zorl::base::EntryInfo, zorl::base::Win32Error>(
                                        std::unexpected(runtime.error()));
    // One test for four cases: the package folder did not open, runtime did not open, its
    // attributes could not be read, or it is not a folder. Past this point both package_ and
    // runtime hold a handle, which the dereferences below rely on.
    if (!runtime_info || !runtime_info->folder()) {
        log_.line("install-runtime",
                  fmt::format("failed: 运行时未随包提供（{}）", path_to_utf8(p_.package_runtime)));
        return fail(fmt::format("安装包里没有运行时目录（{}）", path_to_utf8(p_.package_runtime)),
                    true);
    }
    if (const auto package_info = zorl::base::entry_info(package_->get());
        package_info && package_info->reparse_point()) {
        const std::string refused =
            fmt::format("安装包目录 {} 是 reparse point，拒绝使用", path_to_utf8(package));
        log_.line("install-runtime", fmt::format("failed: {}", refused));
        return fail(refused, true);
    }
    // True when the package is the installed folder itself, for example when the installed
    // zorl-cli-service.exe is run with --install: source and target are then the same runtime
    // folder, and deploying would copy its files onto themselves.
    if (same_location(p_.package_runtime, p_.installed_runtime)) {
        log_.line("install-runtime", "already_in_place");
        out("已在位\n");
    } else {
        if (auto deployed =
                deploy_runtime(runtime->get(), p_.package_runtime, p_.installed_runtime);
            !deployed) {
            log_.line("install-runtime", fmt::format("failed: {}", deployed.error()));
            return fail(deployed.error(), true);
        }
        log_.line("install-runtime", "ok");
        out("完成\n");
    }
    // 7: the rules bundle.
    out("[7/8] 投放规则集 … ");
    // Runs before the archive is looked for, so whatever it removes stays removed even if the step
    // then fails.
    remove_stale_rules(p_.data_dir, log_);
    // The search starts from the package folder; package_rules serves only to name the expected
    // place in the messages.
    const auto archive = find_rules_archive(package);
    if (!archive) {
        log_.line("install-rules",
                  fmt::format("failed: 规则归档未随包提供（{}）", path_to_utf8(p_.package_rules)));
        return fail(fmt::format("安装包里没有规则归档（{}）", path_to_utf8(p_.package_rules)),
                    true);
    }
    const fs::path rules_dir = p_.data_dir / L"rules";
    log_.line("install-rules",
              fmt::format("archive={} target={}", path_to_utf8(*archive), path_to_utf8(rules_dir)));
    RulesOptions rules_options;
    rules_options.anchor = env_.rules_anchor;
    rules_options.create_private_dir = [](const fs::path& path, std::string_view label) {
        return zorl_service::acl::create_private_dir(path, label);
    };
    // The same function as in step 4, so a replacement in the environment takes effect in both
    // places. The private folder creator above is fixed and does not come from the environment.
    rules_options.ensure_data_dirs = env_.ensure_data_dirs;
    auto rules = extract_rules(*archive, p_.data_dir, rules_options);
    if (!rules) {
        log_.line("install-rules", fmt::format("failed: {}", rules.error()));
        return fail(rules.error(), true);
    }
    log_.line("install-rules", fmt::format("ok version={} count={}", rules->version, rules->items));
    out(fmt::format("完成（{} 项，版本 {}）\n", rules->items, rules->version));
    // 8: the registration.
    out("[8/8] 注册服务 … ");
    // Registered last, once the executable, the pin, the runtime and the rules are in place. The
    // value tells whether this run created the registration, and it decides below whether a
    // rollback may delete it.
    auto created = create_service(p_.target);
    if (!created) {
        log_.line("install-service", fmt::format("failed: {}", created.error()));
        return fail(created.error(), true);
    }
    log_.line("install-service", fmt::format("ok created={}", yes_no(*created)));
    out("完成\n");

    // A service that step 2 stopped is not started again on this path, even if it was running
    // before.
    if (!start_) {
        log_.line("install-done", "--no-start exit=0");
        out("已安装但未启动（--no-start）\n");
        return 0;
    }
    out("      启动服务 … ");
    log_.line("install-start", "starting");
    if (auto started = start_service(env_.timing); !started) {
        log_.line("install-start", fmt::format("failed: {}", started.error()));
        // On a first install *created is true, so the rollback deletes the registration and the
        // copied executable and restarts nothing. On an update of a running service it is false:
        // registration and executable stay, and the rollback tries the start once more.
        return fail(started.error(), true, *created);
    }
    log_.line("install-start", "ok");
    out("运行中\n");
    log_.line("install-ping", "skipped（哈希鉴权）");
    const fs::path logs = p_.data_dir / L"logs";
    log_.line("install-done", fmt::format("exit=0 target={} data_logs={}", path_to_utf8(p_.target),
                                          path_to_utf8(logs)));
    out(fmt::format("完成：服务 {} 已安装并在运行；日志 {}\\service.log\n", service_name(),
                    path_to_utf8(logs)));
    return 0;
}

}  // namespace

Console Console::standard() {
    return Console{[](std::string_view t) { write_to(stdout, t); },
                   [](std::string_view t) { write_to(stderr, t); }};
}

// The two system folders are stored as functions, so they are looked up when go() calls them and a
// failure is reported there. The service's data folder and the rules anchor are computed right
// away.
InstallEnv system_install_env() {
    InstallEnv env;
    env.program_files = [] { return known_folder(FOLDERID_ProgramFiles); };
#ifdef ZORL_INSTALLER_TEST_PROGRAM_DATA
    // A test build's service keeps its data below the build tree; its installer follows it.
    env.program_data = []() -> std::expected<fs::path, std::string> {
        // Forward slashes become backslashes, so D:/build/data gives D:\build\data.
        std::wstring root = zorl::base::path_from_utf8(ZORL_INSTALLER_TEST_PROGRAM_DATA).wstring();
        for (auto& c : root)
            if (c == L'/') c = L'\\';
        return fs::path(root);
    };
#else
    env.program_data = [] { return known_folder(FOLDERID_ProgramData); };
#endif
    // Taken from the service's own path code rather than derived from program_data, so that go()
    // has two separately obtained folders to compare.
    env.service_data_dir = zorl_service::paths::data_dir();
    env.rules_anchor = std::string(zorl_tun::identity::rules_sha256());
    env.ensure_data_dirs = [](const fs::path& data) {
        return zorl_service::acl::ensure_data_dirs(data);
    };
    return env;
}

// The Run lives until the end of this expression, so the references it keeps stay valid throughout
// go(), even when `env` is the temporary made by the default argument.
int install(bool start, const OwnImage& self, InstallLog& log, const InstallEnv& env) {
    return Run(start, self, log, env).go();
}

}  // namespace zorl_cli::install
