// The prefix's Program Files and ProgramData as the installer sees them, an install package
// made by the test, and a service name of the installer tests' own; everything the installer
// put there is taken off again on both ends of a test.
#pragma once

#include <windows.h>
#include <knownfolders.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/file.hpp"
#include "base/registry.hpp"
#include "base/scm.hpp"
#include "base/text.hpp"
#include "src/installer/digest.hpp"
#include "src/installer/file_ops.hpp"
#include "src/installer/install.hpp"
#include "src/installer/service_control.hpp"
#include "src/installer/uninstall.hpp"
#include "src/service/acl.hpp"
#include "tests/installer/as_created.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"
#include "zorl-tun/identity.hpp"

namespace zorl_cli::install::testing {

namespace fs = std::filesystem;

// Runs the installer's install and uninstall in process against real Program Files and ProgramData
// folders and a real service entry, and gathers what each run printed and logged. Building a
// Machine switches the identity, clears leftovers and writes a package into a temporary folder.
// Each run then opens a log, builds an environment from the Machine's fields and gives back an
// Outcome. The package and the expected rules digest are shared state, so a test changes them
// before the run that should see them. Free helpers read back files, the service registration and
// the pending file renames for checking.
inline constexpr char test_service_name[] = "ZorlCliInstallerTestService";

// The identity of these tests: a service and an adapter name no other test uses.
inline void use_installer_identity() {
    // Starts from the common test identity and changes two names, so the other fields stay as the
    // rest of the tests have them.
    auto id = zorl::test::test_identity();
    id.service_name = test_service_name;
    id.adapter_name = "zorl-cli-installer-test-tun";
    (void)zorl_tun::install(id);
    // The result of the install call is dropped, so reading the name back is what shows that the
    // identity took effect. ASSERT_EQ needs a function returning void, which is why this is not
    // written straight into Machine's constructor.
    ASSERT_EQ(zorl_tun::identity::service_name(), test_service_name);
}

// Any failed read gives the text "<missing>", so a comparison on an absent file fails with a
// readable message instead of dereferencing nothing.
inline std::string read_text(const fs::path& p) {
    auto text = zorl::base::read_file(p);
    return text ? *text : "<missing>";
}

// Creates the parent folders first and replaces an existing file whole; the bytes go out as given,
// with no newline translation.
inline void write_text(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    zorl::base::FileHandle f(::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    ::WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The service's registration as the manager keeps it.
struct Registration {
    // The strings are copies, since the ones the manager returns point into the query buffer,
    // which is gone once registration() returns.
    std::wstring binary_path;
    std::wstring display_name;
    DWORD start_type = 0;
    DWORD error_control = 0;
};

// Gives nullopt when the service can't be opened, as when it is not registered, or when its
// configuration can't be read.
inline std::optional<Registration> registration() {
    zorl::base::scm::ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    const std::wstring name = zorl::base::widen(test_service_name);
    zorl::base::scm::ScHandle service(
        ::OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG));
    if (!service) return std::nullopt;
    // The first query has no room and is meant to fail; it only fills in the size that the second
    // one needs.
    DWORD needed = 0;
    ::QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    // 64-bit elements give the alignment that the structure's pointers need. The size is rounded
    // up with one element to spare: for 300 bytes needed, 307 / 8 + 1 = 39 elements, or 312 bytes.
    std::vector<std::uint64_t> buffer((needed + 7) / 8 + 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!::QueryServiceConfigW(service.get(), config, static_cast<DWORD>(buffer.size() * 8),
                               &needed))
        return std::nullopt;
    // Either name pointer may be null, and building a wstring from null is undefined, so an empty
    // text takes its place.
    return Registration{config->lpBinaryPathName ? config->lpBinaryPathName : L"",
                        config->lpDisplayName ? config->lpDisplayName : L"", config->dwStartType,
                        config->dwErrorControl};
}

constexpr wchar_t session_manager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// PendingFileRenameOperations as it was, put back on destruction.
class SavedPendingRenames {
  public:
    // Must be constructed before the step that may schedule renames, because whatever the value
    // holds at this moment is what comes back.
    SavedPendingRenames() { old_ = read(); }
    ~SavedPendingRenames() {
        auto key =
            zorl::base::registry::RegKey::open(HKEY_LOCAL_MACHINE, session_manager, KEY_SET_VALUE);
        if (!key) return;
        // The saved text is written back at its full length, embedded and closing nulls included.
        // When nothing was read at construction, the value is deleted instead.
        if (old_)
            ::RegSetValueExW(key->get(), L"PendingFileRenameOperations", 0, REG_MULTI_SZ,
                             reinterpret_cast<const BYTE*>(old_->data()),
                             static_cast<DWORD>(old_->size() * sizeof(wchar_t)));
        else
            ::RegDeleteValueW(key->get(), L"PendingFileRenameOperations");
    }
    static std::optional<std::wstring> read() {
        auto key = zorl::base::registry::RegKey::open(HKEY_LOCAL_MACHINE, session_manager,
                                                      KEY_QUERY_VALUE);
        if (!key) return std::nullopt;
        auto value =
            zorl::base::registry::query_reg_value(key->get(), L"PendingFileRenameOperations");
        if (!value) return std::nullopt;
        // Built from pointer and length, because the data is a list of null-terminated texts and a
        // plain C string would stop at the first null. The length is in characters, so the byte
        // count is halved.
        return std::wstring(reinterpret_cast<const wchar_t*>(value->data.data()),
                            value->data.size() / sizeof(wchar_t));
    }
    // The sources of the scheduled operations (the first text of each pair).
    static std::vector<std::wstring> scheduled() {
        std::vector<std::wstring> texts;
        const auto all = read();
        if (!all) return texts;
        std::size_t pos = 0;
        // Splits at every null and keeps empty texts, as an empty second text marks a deletion and
        // dropping it would shift all later pairs. The characters A\0\0B\0C\0\0 give A, empty, B,
        // C, empty.
        while (pos < all->size()) {
            const std::size_t end = all->find(L'\0', pos);
            texts.push_back(
                all->substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos));
            if (end == std::wstring::npos) break;
            pos = end + 1;
        }
        std::vector<std::wstring> sources;
        // Steps by pairs, so the five texts above give the sources A and B; the closing empty text
        // has no partner and is passed over.
        for (std::size_t i = 0; i + 1 < texts.size(); i += 2)
            if (!texts[i].empty()) sources.push_back(texts[i]);
        return sources;
    }

  private:
    std::optional<std::wstring> old_;
};

// The code stays -1 until the installer has returned; out and err grow while it runs, and log is
// read from the file afterwards.
struct Outcome {
    int code = -1;
    std::string out;
    std::string err;
    std::string log;
};

// A run that must succeed; when it does not, its output and log say why.
#define ASSERT_SUCCEEDS(run)                                                         \
    do {                                                                             \
        const Outcome outcome_ = (run);                                              \
        ASSERT_EQ(outcome_.code, 0) << outcome_.out << outcome_.err << outcome_.log; \
    } while (false)

class Machine {
  public:
    // Members are initialised in the order they are declared: the paths below build on these two
    // folders, and package builds on temp, so the order must be kept. Both folders must exist as
    // known folders, since the results are dereferenced unchecked.
    fs::path program_files = *known_folder(FOLDERID_ProgramFiles);
    fs::path program_data = *known_folder(FOLDERID_ProgramData);
    fs::path install_dir = program_files / L"zorl-cli";
    fs::path target = install_dir / L"zorl-cli-service.exe";
    fs::path data = program_data / L"zorl-cli";
    zorl::test::TempDir temp;
    fs::path package = temp.path() / L"package";
    std::string rules_digest;
    ServiceTiming timing{std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5),
                         std::chrono::milliseconds(100)};

    Machine() {
        // The identity comes first because the stop and delete calls in clean() pass no service
        // name of their own. Cleaning precedes the package so that a test interrupted earlier
        // leaves nothing for this one to meet.
        use_installer_identity();
        clean();
        make_package();
    }
    ~Machine() { clean(); }

    // The package: the stand-in service as zorl-cli-service.exe, a client, the stand-in kernel
    // as runtime\sing-box.exe, a dummy driver and a rules archive with SOURCE.txt.
    void make_package(const std::string& client = "client v1",
                      const std::string& archive = "good-gnu",
                      const std::string& version = "2025.1") {
        // May be called again with other arguments to turn the package into another version;
        // existing files are overwritten.
        fs::create_directories(package / L"runtime");
        fs::copy_file(zorl::test::fixture_path(L"inst_service.exe"),
                      package / L"zorl-cli-service.exe", fs::copy_options::overwrite_existing);
        write_text(package / L"zorl-cli.exe", client);
        const fs::path kernel = zorl::test::fixture_path(L"fake_kernel.exe");
        if (fs::exists(kernel))
            fs::copy_file(kernel, package / L"runtime" / L"sing-box.exe",
                          fs::copy_options::overwrite_existing);
        else
            write_text(package / L"runtime" / L"sing-box.exe", "kernel");
        write_text(package / L"runtime" / L"wintun.dll", "driver v1");
        set_rules(archive, version);
    }

    // Replaces the whole rules folder, so the package holds one archive even after a version
    // change: version 2025.1 gives zorl-rules-2025.1.tar.zst. The digest goes both to SOURCE.txt
    // and to rules_digest, so the two agree until a test changes one of them.
    void set_rules(const std::string& archive, const std::string& version) {
        const fs::path rules = package / L"resources" / L"rules";
        (void)zorl::base::remove_tree(rules);
        fs::create_directories(rules);
        const fs::path name =
            rules / zorl::base::path_from_utf8("zorl-rules-" + version + ".tar.zst");
        fs::copy_file(
            fs::path(ZORL_INSTALLER_ARCHIVES) / zorl::base::path_from_utf8(archive + ".tar.zst"),
            name);
        rules_digest = *sha256_file(name);
        write_text(rules / L"SOURCE.txt", "archive_sha256: " + rules_digest + "\n");
    }

    // The package's service executable, held as the installer holds its own program file (no
    // handle when there is none to open: step 3's copy then fails).
    OwnImage package_image() const {
        const fs::path exe = package / L"zorl-cli-service.exe";
        auto held = open_held(exe);
        return OwnImage{exe, held ? std::move(*held) : zorl::base::FileHandle()};
    }

    // The console callbacks append through the two pointers, so both strings must outlive the
    // environment. Paths, digest and timing are copied here, and a later set_rules() does not
    // reach an environment already made.
    InstallEnv env(std::string* out, std::string* err) const {
        InstallEnv e;
        const fs::path pf = program_files, pd = program_data;
        e.program_files = [pf] { return std::expected<fs::path, std::string>(pf); };
        e.program_data = [pd] { return std::expected<fs::path, std::string>(pd); };
        e.service_data_dir = data;
        e.rules_anchor = rules_digest;
        e.timing = timing;
        e.ensure_data_dirs = [](const fs::path& d) {
            return zorl_service::acl::ensure_data_dirs(d, stored_as_created);
        };
        e.console = Console{[out](std::string_view t) { *out += t; },
                            [err](std::string_view t) { *err += t; }};
        return e;
    }

    // The log goes through the same stored_as_created hook as the data folders, is always opened
    // as if elevated, and drops its notices.
    InstallLog open_log() const {
        InstallLogPlaces places;
        places.elevated = true;
        places.program_data = program_data;
        places.temp_dir = temp.path();
        places.ensure_log_dir = [](const fs::path& d) {
            return zorl_service::acl::ensure_log_dir(d, stored_as_created);
        };
        places.folder_security = stored_as_created;
        places.notice = [](std::string_view) {};
        return InstallLog::open(places);
    }

    Outcome install(bool start = true) const {
        Outcome o;
        InstallLog log = open_log();
        const auto e = env(&o.out, &o.err);
        // Qualified, because inside the class a plain install would find this member function and
        // not the installer's.
        o.code = install::install(start, package_image(), log, e);
        o.log = read_text(log.path());
        return o;
    }

    // An install without the start that runs `act` when a console line begins with `line`
    // (a step's header is printed just before the step acts).
    Outcome install_acting_at(std::string_view line, const std::function<void()>& act) const {
        Outcome o;
        InstallLog log = open_log();
        InstallEnv e = env(&o.out, &o.err);
        // Replaces the console output that env() set. The action runs before the text is recorded,
        // and again for each further text with the same beginning, so `line` should be specific
        // enough to match once.
        e.console.out = [&](std::string_view t) {
            if (t.starts_with(line)) act();
            o.out += t;
        };
        o.code = install::install(false, package_image(), log, e);
        o.log = read_text(log.path());
        return o;
    }

    // The uninstall with the system's adapter, proxy and DNS steps unless `adjust` changes them.
    Outcome uninstall(const std::function<void(UninstallEnv&)>& adjust = {}) const {
        Outcome o;
        InstallLog log = open_log();
        UninstallEnv e = system_uninstall_env();
        e.paths = env(&o.out, &o.err);
        e.check_data_dir = [](const fs::path& d) {
            return check_data_folders(d, stored_as_created);
        };
        // The proxy step is replaced by one that reports NotApplicable, so a run leaves the
        // machine's proxy settings alone.
        e.clear_loopback_proxy = [] {
            return std::expected<sysproxy::ProxyCleanup, std::string>(
                sysproxy::ProxyCleanup::NotApplicable);
        };
        // Comes after all the defaults, so a test can override any of them, the paths and the
        // proxy step included.
        if (adjust) adjust(e);
        o.code = install::uninstall(log, e);
        o.log = read_text(log.path());
        return o;
    }

    // A failed query gives a state whose first two fields are true, not an error.
    static ServiceState state() { return query_service_state().value_or(ServiceState{true, true}); }

    // The executables that ran as the service, one path per start.
    std::string runs() const { return read_text(install_dir / L"runs.txt"); }

    void clean() const {
        for (const wchar_t* m : {L"no-start", L"ignore-stop"})
            ::DeleteFileW((install_dir / m).c_str());
        // A stop that the stand-in ignored goes through now that its marker is gone.
        if (!stop_service(timing))
            (void)wait_for_service_state(SERVICE_STOPPED, timing.stop, "停止");
        (void)delete_service(timing);
        (void)zorl::base::remove_tree(install_dir);
        (void)zorl::base::remove_tree(data);
        // With the error code, a ProgramData that can't be opened gives an empty loop instead of
        // an exception. The prefix test is case-sensitive, so it does not match zorl-cli, which is
        // removed above.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(program_data, ec))
            if (zorl::base::path_to_utf8(e.path().filename()).starts_with("ZorlCli-"))
                (void)zorl::base::remove_tree(e.path());
    }
};

}  // namespace zorl_cli::install::testing
