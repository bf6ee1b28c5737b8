/*
 * Turns downloaded package bytes into a running installer and moves the manager's state around
 * that step. install takes the bytes out of the state under the lock, runs the updater's install
 * in a task, then records success, a failure that can be retried, or an abnormal end. hand_over
 * works from its arguments: signature check, format, unpacking if needed, file, command line,
 * start. It returns only on failure, because a started installer ends the process.
 */
#include "src/update/install.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <fmt/format.h>

#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "base/win_error.hpp"
#include "src/core/error.hpp"
#include "src/update/update.hpp"
#include "src/update/verify.hpp"
#include "src/update/zip.hpp"

namespace zorl_cli::update {

namespace log = zorl::base::log;

// The length is tested before the bytes, so an empty or short span falls through to nullopt
// instead of being read past its end.
std::optional<PackageFormat> sniff_format(std::span<const std::uint8_t> p) {
    if (p.size() >= 4 && p[0] == 'P' && p[1] == 'K' &&
        ((p[2] == 3 && p[3] == 4) || (p[2] == 5 && p[3] == 6) || (p[2] == 7 && p[3] == 8))) {
        return PackageFormat::zip;
    }
    if (p.size() >= 2 && p[0] == 'M' && p[1] == 'Z') return PackageFormat::nsis;
    static constexpr std::uint8_t compound[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (p.size() >= 8 && std::equal(std::begin(compound), std::end(compound), p.begin())) {
        return PackageFormat::msi;
    }
    return std::nullopt;
}

// Quoting has two layers, since the result lands inside LAUNCHAPPARGS="...", where a doubled quote
// stands for one literal quote. The argument a b becomes ""a b"", which reaches the client's
// command line as "a b"; an empty one becomes four quotes, which arrive as "". Text without a
// blank or quote passes unchanged.
std::wstring escape_msi_argument(std::wstring_view arg) {
    if (arg.empty()) return L"\"\"\"\"";
    if (arg.find_first_of(L" \"") == std::wstring_view::npos) return std::wstring(arg);
    std::wstring text;
    for (wchar_t c : arg) {
        // A quote within a quoted argument is doubled once for each layer, so one becomes four.
        if (c == L'"')
            text += L"\"\"\"\"";
        else
            text += c;
    }
    // A flag with a value gets quotes around the value alone: --dir=C:\my data becomes
    // --dir=""C:\my data"". The split is at the first equals sign, so later ones stay in the
    // value. The early return for an empty argument is what makes front() valid here.
    if (text.front() == L'-') {
        if (const auto eq = text.find(L'='); eq != std::wstring::npos) {
            return text.substr(0, eq) + L"=\"\"" + text.substr(eq + 1) + L"\"\"";
        }
    }
    return L"\"\"" + text + L"\"\"";
}

// Backslashes are literal in Windows argument parsing unless a quote follows, so they are counted
// and written once the next character is known. One backslash before a quote gives 1 * 2 + 1 = 3
// backslashes and then the quote; before a letter it stays one.
std::wstring escape_nsis_argument(std::wstring_view arg) {
    // A slash also forces quotes, as the installer's own switches begin with one. An empty
    // argument needs them to remain an argument at all.
    const bool enclose = arg.empty() || arg.find_first_of(L" \t/") != std::wstring_view::npos;
    std::wstring out;
    if (enclose) out += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    if (enclose) {
        out.append(backslashes * 2, L'\\');
        out += L'"';
    } else {
        out.append(backslashes, L'\\');
    }
    return out;
}

std::wstring InstallerCommand::parameters() const {
    std::wstring out;
    for (const auto& a : arguments) {
        if (!out.empty()) out += L' ';
        out += a;
    }
    return out;
}

// Expects msi or nsis. Anything but msi takes the second branch, so a ZIP must be unpacked and its
// kind settled first, as hand_over does.
InstallerCommand installer_command(PackageFormat format, const std::wstring& installer,
                                   const std::vector<std::wstring>& client_args) {
    InstallerCommand cmd;
    if (format == PackageFormat::msi) {
        const auto root = zorl::base::environment_variable(L"SYSTEMROOT");
        cmd.program = root ? *root + L"\\System32\\msiexec.exe" : L"msiexec.exe";
        // All client arguments form one property value inside a single outer pair of quotes; with
        // none, the result is LAUNCHAPPARGS="".
        std::wstring launch_args = L"LAUNCHAPPARGS=\"";
        for (std::size_t i = 0; i < client_args.size(); ++i) {
            if (i > 0) launch_args += L' ';
            launch_args += escape_msi_argument(client_args[i]);
        }
        launch_args += L'"';
        // The installer's path is quoted: a temporary folder may contain blanks.
        cmd.arguments = {L"/i",
                         L"\"" + installer + L"\"",
                         L"/passive",
                         L"/promptrestart",
                         L"AUTOLAUNCHAPP=True",
                         launch_args};
    } else {
        cmd.program = installer;
        cmd.arguments = {L"/P", L"/UPDATE", L"/R", L"/ARGS"};
        // The client's arguments follow /ARGS, so that switch must stay last among the fixed ones.
        for (const auto& a : client_args) cmd.arguments.push_back(escape_nsis_argument(a));
    }
    return cmd;
}

// Index 0 is the program itself and is skipped. A command line that cannot be split gives an empty
// list, the same as no arguments.
std::vector<std::wstring> own_arguments() {
    std::vector<std::wstring> out;
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr) return out;
    for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
    ::LocalFree(argv);
    return out;
}

namespace {

// Takes a ShellExecuteW result of 32 or less. A recognised code keeps its number beside the cause,
// so 5 ends in "(code 5)"; other codes give the number alone.
std::string shell_execute_failure(INT_PTR code) {
    std::string_view cause;
    switch (code) {
        case 0:
        case SE_ERR_OOM:
            cause = "out of memory or resources";
            break;
        case SE_ERR_FNF:
            cause = "the installer file was not found";
            break;
        case SE_ERR_PNF:
            cause = "the installer's folder was not found";
            break;
        case SE_ERR_ACCESSDENIED:
            cause = "access to the installer was denied";
            break;
        case ERROR_BAD_FORMAT:
            cause = "the installer is not a valid program";
            break;
        case SE_ERR_SHARE:
            cause = "a sharing violation occurred";
            break;
        case SE_ERR_NOASSOC:
        case SE_ERR_ASSOCINCOMPLETE:
            cause = "no program is associated with the installer";
            break;
        case SE_ERR_DLLNOTFOUND:
            cause = "a library the installer needs was not found";
            break;
        default:
            return fmt::format("ShellExecuteW failed with code {}", static_cast<long long>(code));
    }
    return fmt::format("ShellExecuteW failed: {} (code {})", cause, static_cast<long long>(code));
}

// A new, empty folder in the temporary folder.
std::expected<std::filesystem::path, std::string> new_temp_folder(std::string_view app) {
    wchar_t buf[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    // GetTempPathW returns 0 on failure and the needed size when the buffer is too small; in both
    // cases buf holds no usable path.
    if (n == 0 || n > MAX_PATH) {
        return std::unexpected(fmt::format("cannot find the temporary folder: {}",
                                           zorl::base::Win32Error::last().describe()));
    }
    // A name already taken leads to a new random one, up to 16 tries; a different error ends the
    // loop at once, since another name would hardly help. CreateDirectoryW fails on an existing
    // folder, so a returned folder was created by this call.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint8_t rnd[8];
        zorl::base::fill_random(rnd);
        const auto folder =
            std::filesystem::path(buf) /
            zorl::base::widen(fmt::format("{}-update-{}", app, zorl::base::hex::encode(rnd)));
        if (::CreateDirectoryW(folder.c_str(), nullptr)) return folder;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return std::unexpected(fmt::format("cannot create a temporary folder: {}",
                                       zorl::base::Win32Error::last().describe()));
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes) {
    // CREATE_NEW refuses to overwrite an existing file, and share mode 0 keeps others from opening
    // it while this handle is open.
    zorl::base::FileHandle f(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) {
        return std::unexpected(fmt::format("cannot write the installer: {}",
                                           zorl::base::Win32Error::last().describe()));
    }
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto ok = zorl::base::write_all(f.get(), view); !ok) {
        return std::unexpected(
            fmt::format("cannot write the installer: {}", ok.error().describe()));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> hand_over(const UpdaterSettings& settings, const Release& release,
                                           std::span<const std::uint8_t> package,
                                           const std::vector<std::wstring>& client_args) {
    // The signature covers the package as downloaded, so it is checked before the bytes are parsed
    // or unpacked; a ZIP's member is covered through its archive.
    if (auto ok = verify_signature(package, release.signature, settings.public_key); !ok) {
        return std::unexpected(ok.error());
    }
    const auto format = sniff_format(package);
    if (!format) return std::unexpected("invalid updater binary format");

    PackageFormat kind = *format;
    std::span<const std::uint8_t> installer = package;
    // Declared outside the branch because installer becomes a view of its data, which must live
    // until the file is written.
    ZipMember member;
    if (kind == PackageFormat::zip) {
        auto extracted = extract_installer(package, settings.max_package_size);
        if (!extracted) return std::unexpected(extracted.error());
        member = std::move(*extracted);
        // The extension decides, ignoring case: Setup.MSI is an MSI package and other names count
        // as NSIS. The length test keeps substr within the name.
        const bool msi = member.name.size() >= 4 &&
                         zorl::base::ascii_iequals(
                             std::string_view(member.name).substr(member.name.size() - 4), ".msi");
        kind = msi ? PackageFormat::msi : PackageFormat::nsis;
        installer = member.data;
    }

    const auto folder = new_temp_folder(settings.app_name);
    if (!folder) return std::unexpected(folder.error());
    const auto path = *folder / zorl::base::widen(fmt::format(
                                    "{}-{}-installer{}", settings.app_name, release.version,
                                    kind == PackageFormat::msi ? ".msi" : ".exe"));
    if (auto ok = write_new_file(path, installer); !ok) return ok;

    // Runs before the start because a successful start ends the process. If the start then fails,
    // this callback has already taken effect.
    if (settings.before_exit) settings.before_exit();

    const InstallerCommand cmd = installer_command(kind, path.wstring(), client_args);
    const std::wstring params = cmd.parameters();
    const auto started = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"open", cmd.program.c_str(), params.c_str(), nullptr, SW_SHOW));
    // ShellExecuteW reports success by a value above 32. ExitProcess does not unwind this
    // function, so the log is flushed explicitly first.
    if (started > 32) {
        log::flush();
        ::ExitProcess(0);
    }
    return std::unexpected(shell_execute_failure(started));
}

// ------------------------------------------------------------------ update::install

std::expected<void, std::string> install(UpdateManager& manager) {
    std::optional<PendingUpdate> pending;
    std::optional<std::vector<std::uint8_t>> bytes;
    {
        std::lock_guard lock(manager.mutex);
        UpdateState& st = manager.state;
        // The test and the change to installing share one lock, so of two simultaneous calls one
        // proceeds and the other gets not_ready.
        if (st.status != AppUpdateStatus::ready) return std::unexpected(std::string(not_ready));
        st.status = AppUpdateStatus::installing;
        // The pending update is copied, so the state keeps it for a retry; the bytes are moved to
        // avoid a second copy of the package.
        pending = st.pending_update;
        bytes = std::move(st.installer_bytes);
        // A moved-from optional still counts as holding a value, hence the explicit reset.
        st.installer_bytes.reset();
        if (!pending || !bytes || !pending->updater) {
            st.status = AppUpdateStatus::ready;
            st.installer_bytes = std::move(bytes);
            return std::unexpected(std::string(not_ready));
        }
    }
    const std::string version = pending->release.version;
    log::info(log_target, "应用更新：开始安装 {}", version);

    using Outcome = std::pair<std::vector<std::uint8_t>, std::optional<std::string>>;
    // The package travels into the task and back in the Outcome, so a reported failure can restore
    // it. If the updater throws instead, the bytes are lost with the task.
    auto task = zorl::base::spawn([pending = *pending, package = std::move(*bytes)]() mutable {
        auto done = pending.updater->install(pending.release, package);
        return Outcome{std::move(package),
                       done ? std::nullopt : std::optional<std::string>(done.error())};
    });

    Outcome outcome;
    std::optional<std::string> abnormal;
    try {
        outcome = task.get();
    } catch (const std::exception& e) {
        abnormal = exception_text(e);
    } catch (...) {
        abnormal = "unknown failure";
    }
    // With the bytes gone there is nothing to retry, so the release is dropped and the status
    // becomes error, not ready.
    if (abnormal) {
        const std::string why = *abnormal;
        log::error(log_target, "应用更新：安装任务异常结束：{}", why);
        const std::string text = fmt::format("安装任务异常结束：{}", why);
        {
            std::lock_guard lock(manager.mutex);
            clear_release(manager.state);
            manager.state.status = AppUpdateStatus::error;
            manager.state.error = text;
        }
        if (manager.options().install_failed) manager.options().install_failed(text);
        return std::unexpected(text);
    }

    if (!outcome.second) {
        log::info(log_target, "应用更新：{} 已安装，等待用户重启", version);
        mark_restart_required(manager, version);
        return {};
    }
    log::warn(log_target, "应用更新：安装失败：{}", *outcome.second);
    {
        // Status and bytes return to what they were before the call; with the pending update still
        // in the state, install can be called again without a new download.
        std::lock_guard lock(manager.mutex);
        manager.state.status = AppUpdateStatus::ready;
        manager.state.installer_bytes = std::move(outcome.first);
    }
    // Called after the lock is released, so the callback may take a snapshot without deadlocking
    // on the non-recursive mutex.
    if (manager.options().install_failed) manager.options().install_failed(*outcome.second);
    return std::unexpected(*outcome.second);
}

}  // namespace zorl_cli::update
