/*
 * Checks how the service derives its folders from environment variables, decides whether a path
 * lies inside a folder, and converts fixed-size wide buffers to UTF-8. The folder tests set a
 * variable and then ask for the directory, covering values that are followed, replaced by a
 * default or ignored. The containment and conversion tests use tables and small arrays chosen
 * around the boundaries.
 */
#include "src/service/paths.hpp"

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/service/service_identity.hpp"

namespace zorl_service {
namespace {

using zorl::test::ScopedEnv;

TEST(ServicePaths, FolderRootsFallBackUnlessTheVariableIsAnAbsolutePath) {
    struct Case {
        std::optional<std::wstring> value;
        std::wstring expected;
    };
    // Absolute means a drive or share together with a root. An unset, empty or relative value
    // gives the fallback, while a network share is taken as it stands.
    const Case cases[] = {
        {std::nullopt, L"C:\\ProgramData"},
        {L"", L"C:\\ProgramData"},
        {L"ProgramData", L"C:\\ProgramData"},
        {L"\\ProgramData", L"C:\\ProgramData"},  // rooted, but no drive
        {L"D:\\Data", L"D:\\Data"},
        {L"\\\\server\\share\\data", L"\\\\server\\share\\data"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(paths::root_from(c.value, L"C:\\ProgramData"), c.expected)
            << (c.value ? zorl::base::narrow(*c.value) : "(unset)");
}

TEST(ServicePaths, InstallFolderFollowsProgramFilesToAnotherDrive) {
    zorl::test::use_service_identity();
    {
        ScopedEnv env(L"ProgramFiles", L"D:\\Apps");
        EXPECT_EQ(paths::install_dir(), std::filesystem::path(L"D:\\Apps\\zorl-cli"));
    }
    {
        // A relative value must not be resolved against the current directory, so the default on
        // drive C is used.
        ScopedEnv env(L"ProgramFiles", L"Apps");
        EXPECT_EQ(paths::install_dir(), std::filesystem::path(L"C:\\Program Files\\zorl-cli"));
    }
}

TEST(ServicePaths, TestBuildsKeepTheDataFolderInsideTheBuildTree) {
    zorl::test::use_service_identity();
    // The variable holds a valid absolute path, so its absence from the result shows that this
    // build does not follow it.
    ScopedEnv env(L"ProgramData", L"D:\\Elsewhere");
    const std::string data = zorl::base::path_to_utf8(paths::data_dir());
    EXPECT_TRUE(data.ends_with("\\service-programdata\\zorl-cli")) << data;
    EXPECT_EQ(data.find("Elsewhere"), std::string::npos);
}

TEST(ServicePaths, IsWithinComparesNormalFormsAndNeedsASeparatorAfterTheBase) {
    zorl::test::TempDir tmp;
    const auto base = tmp.path() / L"Zorl-Cli";
    std::filesystem::create_directories(base / L"runtime");
    const std::string b = zorl::base::path_to_utf8(base);
    std::string upper = b;
    // `toupper` is undefined for negative values, so bytes of non-ASCII characters in the
    // temporary path need the unsigned cast.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string forward = upper + "/RUNTIME/sing-box.exe";
    for (char& ch : forward)
        if (ch == '\\') ch = '/';
    struct Case {
        std::string candidate;
        bool within;
    };
    // Letter case and slash direction must not matter, and the base counts as inside itself. `..`
    // is resolved before comparing, so `base\..\other` is outside although its text starts with
    // the base.
    const Case cases[] = {
        {b, true},
        {forward, true},
        {b + "\\runtime\\..\\runtime\\.\\x.dll", true},
        {b + "-old\\runtime", false},  // a sibling whose name begins with the base's
        {b + "\\..\\other", false},
        {zorl::base::path_to_utf8(tmp.path()), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(paths::is_within(base, zorl::base::path_from_utf8(c.candidate)), c.within)
            << c.candidate;
}

TEST(ServicePaths, FromWideStopsAtTheFirstNulOrTakesTheWholeCapacity) {
    // The capacity is 4 but the terminator sits at index 2, so `c` must not appear.
    const wchar_t with_nul[] = {L'a', L'b', L'\0', L'c'};
    EXPECT_EQ(paths::from_wide(with_nul, 4), "ab");
    // There is no terminator here, so reading has to stop at the capacity.
    const wchar_t without_nul[] = {L'z', L'o', L'r', L'l'};
    EXPECT_EQ(paths::from_wide(without_nul, 4), "zorl");
    // Half a surrogate pair has no UTF-8 form and becomes U+FFFD, the bytes EF BF BD, while the
    // characters around it are kept.
    const wchar_t lone_surrogate[] = {L'x', static_cast<wchar_t>(0xD800), L'y'};
    EXPECT_EQ(paths::from_wide(lone_surrogate, 3), "x\xEF\xBF\xBDy");
    EXPECT_EQ(paths::to_wide("配置"), std::wstring(L"配置"));
}

}  // namespace
}  // namespace zorl_service
