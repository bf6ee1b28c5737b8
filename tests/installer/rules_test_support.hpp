// A package folder with a rules archive and a data folder, for the rules bundle tests.
#pragma once

#include <filesystem>
#include <string>

#include "base/file.hpp"
#include "src/installer/digest.hpp"
#include "src/installer/rules.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli::install::testing {

// The archives made by fixtures/make_rules_archives.sh.
inline std::filesystem::path archive_fixture(const std::string& name) {
    return std::filesystem::path(ZORL_INSTALLER_ARCHIVES) /
           zorl::base::path_from_utf8(name + ".tar.zst");
}

struct Bundle {
    zorl::test::TempDir dir;
    std::filesystem::path package = dir.path() / L"package";
    std::filesystem::path rules_package = package / L"resources" / L"rules";
    std::filesystem::path data = dir.path() / L"data";
    std::filesystem::path archive;
    std::string digest;
    RulesOptions options;

    // The fixture `fixture` as zorl-rules-<version>.tar.zst, SOURCE.txt declaring its digest, the
    // build's anchor set to it, and a data folder whose rules folder holds old.srs.
    explicit Bundle(const std::string& fixture, const std::string& version = "2025.1") {
        std::filesystem::create_directories(rules_package);
        std::filesystem::create_directories(data / L"rules");
        dir.write("data/rules/old.srs", "old");
        archive = rules_package / zorl::base::path_from_utf8("zorl-rules-" + version + ".tar.zst");
        std::filesystem::copy_file(archive_fixture(fixture), archive);
        digest = *sha256_file(archive);
        source("archive_sha256: " + digest + "\n");
        options.anchor = digest;
        options.pid = 4242;
    }
    void source(const std::string& text) const {
        dir.write("package/resources/rules/SOURCE.txt", text);
    }
    std::string rules_file(const std::string& name) const {
        auto text = zorl::base::read_file(data / L"rules" / zorl::base::path_from_utf8(name));
        return text ? *text : "<missing>";
    }
    // The names in the data folder and its rules folder.
    std::vector<std::string> listing(const std::filesystem::path& folder) const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            names.push_back(zorl::base::path_to_utf8(e.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }
};

}  // namespace zorl_cli::install::testing
