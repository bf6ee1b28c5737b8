/*
 * Checks the lookups of the system's known folders against two independent sources, the file
 * system and the process environment. A table pairs each lookup function with the variable that
 * should name the same folder, so a new folder needs just one more row.
 */
#include "base/known_folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/file.hpp"
#include "base/text.hpp"
#include "base/win.hpp"

namespace zorl::base::known_folders {
namespace {

// Each folder is an existing absolute folder, and the one the environment names for it.
TEST(KnownFolders, AreTheSystemsFoldersForTheUserAndTheMachine) {
    struct Case {
        const char* name;
        std::expected<std::filesystem::path, Win32Error> (*get)();
        const wchar_t* variable;
    };
    const Case cases[] = {
        {"RoamingAppData", roaming_app_data, L"APPDATA"},
        {"ProgramData", program_data, L"ProgramData"},
        {"ProgramFiles", program_files, L"ProgramFiles"},
    };
    for (const Case& c : cases) {
        const auto folder = c.get();
        ASSERT_TRUE(folder.has_value()) << c.name << ": " << folder.error().describe();
        EXPECT_TRUE(folder->is_absolute()) << c.name;
        // With an error code the check returns false on a failure instead of throwing, so the
        // message still names the folder.
        std::error_code ec;
        EXPECT_TRUE(std::filesystem::is_directory(*folder, ec)) << c.name;
        const auto variable = environment_variable(c.variable);
        ASSERT_TRUE(variable.has_value()) << c.name;
        // Both sides are compared without regard to ASCII case, since the two sources may spell
        // one folder differently.
        EXPECT_TRUE(ascii_iequals(path_to_utf8(*folder), narrow(*variable)))
            << c.name << ": " << path_to_utf8(*folder) << " | " << narrow(*variable);
    }
}

}  // namespace
}  // namespace zorl::base::known_folders
