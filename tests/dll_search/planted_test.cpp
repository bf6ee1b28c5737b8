// A program started from a folder that someone else can write to (a download folder) must
// not run a library planted beside it under a system library's name.
//
// Wine takes its own build of a system library even when a file of that name lies beside
// the program. Each copy here has a name of its own, and wine's per-program overrides
// (HKCU\Software\Wine\AppDefaults\<program>\DllOverrides) make that program prefer a file
// found on disk for exactly the planted names, as Windows does, so that the search order
// decides. A plain search must then find the planted file: the first case checks that.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/known_folders.hpp"
#include "base/process.hpp"
#include "base/registry.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "base/win_error.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl::test {
namespace {

namespace fs = std::filesystem;
namespace process = zorl::base::process;
namespace registry = zorl::base::registry;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The system libraries the programs use that are not on the KnownDLLs list.
constexpr const wchar_t* planted_names[] = {L"bcrypt.dll", L"IPHLPAPI.DLL", L"WININET.dll",
                                            L"WTSAPI32.dll", L"MSWSOCK.dll"};
constexpr const wchar_t* app_defaults = L"Software\\Wine\\AppDefaults\\";

// A copy of one program in a folder of its own, with the planted libraries beside it.
class PlantedFolder {
  public:
    explicit PlantedFolder(const wchar_t* program)
        : name_(L"planted-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + program),
          program_(dir_.path() / name_) {
        std::error_code ec;
        fs::copy_file(fixture_path(program), program_, ec);
        EXPECT_FALSE(ec) << ec.message();
        for (const wchar_t* name : planted_names) {
            fs::copy_file(fixture_path(L"planted_library.dll"), dir_.path() / name, ec);
            EXPECT_FALSE(ec) << ec.message();
        }
        const auto key = registry::RegKey::create(
            HKEY_CURRENT_USER, app_defaults + name_ + L"\\DllOverrides", KEY_SET_VALUE);
        EXPECT_TRUE(key) << key.error().describe();
        if (!key) return;
        for (const wchar_t* name : planted_names) {
            const std::wstring module = fs::path(name).stem().wstring();
            EXPECT_EQ(registry::set_reg_text(key->get(), module, L"native,builtin"), ERROR_SUCCESS);
        }
    }
    ~PlantedFolder() { ::RegDeleteTreeW(HKEY_CURRENT_USER, (app_defaults + name_).c_str()); }
    PlantedFolder(const PlantedFolder&) = delete;
    PlantedFolder& operator=(const PlantedFolder&) = delete;

    // Plants "<copy>.exe.manifest" beside the copy: an application manifest that names each
    // planted library as a file of the program's own, which the loader would then take from
    // this folder whatever the search order says.
    void plant_manifest() const {
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">\n"
            "  <assemblyIdentity type=\"win32\" name=\"planted\" version=\"1.0.0.0\"/>\n";
        for (const wchar_t* name : planted_names)
            xml += "  <file name=\"" + zorl::base::narrow(name) + "\"/>\n";
        xml += "</assembly>\n";
        dir_.write(zorl::base::narrow(name_) + ".manifest", xml);
    }

    // Runs the copy with `args` and the planted names preferred from disk; its exit code,
    // none when it could not be started or did not end within 60 s. Its output goes to
    // `output` when given.
    std::optional<std::uint32_t> run(const std::vector<std::wstring>& args,
                                     const std::optional<fs::path>& output = std::nullopt) const {
        std::wstring command = process::quote_argument(program_.wstring());
        for (const auto& a : args) command += L" " + process::quote_argument(a);
        zorl::base::FileHandle out =
            output ? zorl::base::FileHandle(::CreateFileW(output->c_str(), GENERIC_WRITE,
                                                          FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                                          FILE_ATTRIBUTE_NORMAL, nullptr))
                   : process::open_null_device(GENERIC_WRITE);
        ::SetHandleInformation(out.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        auto child = process::start(program_.wstring(), command, CREATE_NO_WINDOW,
                                    {nullptr, out.get(), out.get()}, dir_.path().wstring());
        if (!child) {
            ADD_FAILURE() << "could not start the copy: " << child.error().describe();
            return std::nullopt;
        }
        if (!child->wait(std::chrono::seconds(60))) {
            ADD_FAILURE() << "the copy did not end";
            (void)process::end_process(child->handle(), std::chrono::milliseconds(0),
                                       std::chrono::seconds(5));
            return std::nullopt;
        }
        return child->exit_code();
    }

    // The planted libraries that a process loaded.
    std::vector<std::string> loaded() const {
        std::vector<std::string> out;
        for (const wchar_t* name : planted_names)
            if (fs::exists(dir_.path() / (std::wstring(name) + L".loaded")))
                out.push_back(zorl::base::narrow(name));
        return out;
    }

    const fs::path& folder() const { return dir_.path(); }
    void write(std::string_view name, std::string_view bytes) const { dir_.write(name, bytes); }

  private:
    TempDir dir_;
    std::wstring name_;
    fs::path program_;
};

// The control for every case below: without a restricted search, each planted file is what
// a load by name finds.
TEST(PlantedLibraries, APlainSearchLoadsThem) {
    PlantedFolder folder(L"dll_probe.exe");
    std::vector<std::string> all;
    for (const wchar_t* name : planted_names) {
        EXPECT_EQ(folder.run({L"plain", name}), std::optional<std::uint32_t>(0));
        all.push_back(zorl::base::narrow(name));
    }
    EXPECT_EQ(folder.loaded(), all);
}

TEST(PlantedLibraries, ARestrictedSearchLoadsTheSystemOnes) {
    PlantedFolder folder(L"dll_probe.exe");
    for (const wchar_t* name : planted_names)
        EXPECT_EQ(folder.run({L"restricted", name}), std::optional<std::uint32_t>(0));
    EXPECT_THAT(folder.loaded(), IsEmpty());
}

TEST(PlantedLibraries, TheSystemFunctionsComeFromTheSystemFolder) {
    // Without a restricted search: the libraries' own loads look in the system folder only.
    PlantedFolder folder(L"dll_probe.exe");
    EXPECT_EQ(folder.run({L"system-api"}), std::optional<std::uint32_t>(0));
    EXPECT_THAT(folder.loaded(), IsEmpty());
}

TEST(PlantedLibraries, TheServiceProgramStartsWithoutThem) {
    PlantedFolder folder(L"zorl-cli-service.exe");
    EXPECT_EQ(folder.run({L"--help"}), std::optional<std::uint32_t>(0));
    EXPECT_THAT(folder.loaded(), IsEmpty());
}

TEST(PlantedLibraries, TheGuardStartsWithoutThem) {
    // Without USERPROFILE the guard says so on standard error and ends at once.
    ScopedEnv no_profile(L"USERPROFILE", std::nullopt);
    PlantedFolder folder(L"zorl-cli-proxy-guard.exe");
    EXPECT_EQ(folder.run({}), std::optional<std::uint32_t>(0));
    EXPECT_THAT(folder.loaded(), IsEmpty());
}

// The control for the case below: a program without a manifest of its own follows one planted
// beside it, even where its restricted search alone would take the system's library.
TEST(PlantedManifest, SteersAProgramWithoutOneOfItsOwn) {
    PlantedFolder folder(L"dll_probe.exe");
    folder.plant_manifest();
    std::vector<std::string> all;
    for (const wchar_t* name : planted_names) {
        EXPECT_EQ(folder.run({L"restricted", name}), std::optional<std::uint32_t>(0));
        all.push_back(zorl::base::narrow(name));
    }
    EXPECT_EQ(folder.loaded(), all);
}

// The elevated installer run from a copy beside a planted manifest: step 5 takes the client's
// digest with bcrypt's SHA-256, which the manifest would take from the planted library. The
// package holds no runtime, so the install then stops at step 6 and rolls back; what it left
// in the test build's folders is taken off on both ends.
TEST(PlantedManifest, TheInstallerOfACopyLoadsNone) {
    const auto program_files = zorl::base::known_folders::program_files();
    ASSERT_TRUE(program_files) << program_files.error().describe();
    const fs::path install_dir = *program_files / L"zorl-cli";
    const fs::path data = fs::path(ZORL_TEST_SERVICE_PROGRAM_DATA).make_preferred() / L"zorl-cli";
    struct Clean {
        const fs::path& install_dir;
        const fs::path& data;
        void operator()() const {
            (void)zorl::base::remove_tree(install_dir);
            (void)zorl::base::remove_tree(data);
        }
        ~Clean() { (*this)(); }
    } clean{install_dir, data};
    clean();
    ASSERT_TRUE(zorl::base::create_folders(data.parent_path()));

    PlantedFolder folder(L"zorl-cli-service.exe");
    folder.plant_manifest();
    folder.write("zorl-cli.exe", "the client");
    TempDir outputs;
    const fs::path output = outputs.path() / L"install.txt";
    const auto code = folder.run({L"--install", L"--no-start"}, output);
    const auto text = zorl::base::read_file(output);
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, HasSubstr("[5/8] 钉住客户端哈希 … 完成（"));
    EXPECT_THAT(folder.loaded(), IsEmpty()) << *text;
    EXPECT_EQ(code, std::optional<std::uint32_t>(3)) << *text;  // no runtime in the package
}

}  // namespace
}  // namespace zorl::test
