// The three programs carry an application manifest of their own (resource 1 of type 24): they
// run as their invoker on Windows 10 and 11, and the loader never reads a manifest file that
// someone put beside them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/dll_search/pe_imports.hpp"
#include "tests/dll_search/pe_test_image.hpp"
#include "tests/support/fixture_path.hpp"

namespace zorl::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t rt_manifest = 24;
constexpr std::uint32_t process_manifest = 1;  // CREATEPROCESS_MANIFEST_RESOURCE_ID

class ProgramManifest : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(ProgramManifest, RunsAsInvokerOnWindows10And11AndNamesNoLibrary) {
    const auto manifest = read_resource(fixture_path(GetParam()), rt_manifest, process_manifest);
    ASSERT_TRUE(manifest) << manifest.error();
    ASSERT_TRUE(*manifest) << "no manifest resource";
    const std::string& xml = **manifest;
    EXPECT_TRUE(std::regex_search(
        xml, std::regex("<requestedExecutionLevel\\s[^>]*\\blevel=\"asInvoker\"")))
        << xml;
    EXPECT_THAT(xml, HasSubstr("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"));
    // Nothing is redirected to the program's folder.
    EXPECT_THAT(xml, Not(HasSubstr("<file")));
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramManifest,
                         ::testing::Values(L"zorl-cli-service.exe", L"zorl-cli.exe",
                                           L"zorl-cli-proxy-guard.exe"));

// A small PE32+ image with one section at RVA 0x1000 (file offset 0x200) that holds a resource
// directory: a named type (a table without entries) and type 24 with name 1 in one language,
// whose data is `text`.
using namespace pe_image;
constexpr std::size_t resource_dir_entry = directory_entry(2);
// Offsets within the directory (and the section).
constexpr std::uint32_t root = 0x00, type_table = 0x30, name_table = 0x50, named_type = 0x80,
                        data_entry = 0x70, data = 0x200;
constexpr std::uint32_t table_bit = 0x80000000u;

// A table at `offset` of the directory with `named` named and `ids` numbered entries.
void table(std::vector<std::uint8_t>& image, std::uint32_t offset, std::uint16_t named,
           std::uint16_t ids) {
    put<std::uint16_t>(image, section_file + offset + 12, named);
    put<std::uint16_t>(image, section_file + offset + 14, ids);
}

void entry(std::vector<std::uint8_t>& image, std::uint32_t table_offset, int index,
           std::uint32_t name, std::uint32_t target) {
    const std::size_t at = section_file + table_offset + 16 + index * 8;
    put<std::uint32_t>(image, at, name);
    put<std::uint32_t>(image, at + 4, target);
}

std::vector<std::uint8_t> image_with(const std::string& text) {
    auto image = one_section_image();
    put<std::uint32_t>(image, resource_dir_entry, section_rva);
    put<std::uint32_t>(image, resource_dir_entry + 4, section_size);
    table(image, root, 1, 1);
    entry(image, root, 0, table_bit | 0x100, table_bit | named_type);  // named entries first
    entry(image, root, 1, rt_manifest, table_bit | type_table);
    table(image, named_type, 0, 0);
    table(image, type_table, 0, 1);
    entry(image, type_table, 0, process_manifest, table_bit | name_table);
    table(image, name_table, 0, 1);
    entry(image, name_table, 0, 0x409, data_entry);
    put<std::uint32_t>(image, section_file + data_entry, section_rva + data);
    put<std::uint32_t>(image, section_file + data_entry + 4,
                       static_cast<std::uint32_t>(text.size()));
    std::memcpy(image.data() + section_file + data, text.data(), text.size());
    return image;
}

TEST(PeResources, FindsOneResourceByTypeAndName) {
    const auto image = image_with("<assembly/>");
    const auto found = read_resource(image, rt_manifest, process_manifest);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, std::optional<std::string>("<assembly/>"));
    // Another name of the type, a type the image lacks, an image without resources.
    for (const auto& [type, id] : {std::pair{rt_manifest, 2u}, std::pair{10u, process_manifest}}) {
        const auto none = read_resource(image, type, id);
        ASSERT_TRUE(none) << none.error();
        EXPECT_EQ(*none, std::nullopt) << type << "/" << id;
    }
    auto bare = image;
    put<std::uint32_t>(bare, resource_dir_entry, 0);
    put<std::uint32_t>(bare, resource_dir_entry + 4, 0);
    const auto without = read_resource(bare, rt_manifest, process_manifest);
    ASSERT_TRUE(without) << without.error();
    EXPECT_EQ(*without, std::nullopt);
}

TEST(PeResources, RefusesMalformedDirectories) {
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> spoil;
        const char* error;
    };
    const Case cases[] = {
        {"a table beyond the directory",
         [](auto& i) { entry(i, root, 1, rt_manifest, table_bit | 0x7FFF0000u); }, "outside"},
        {"more entries than the directory holds", [](auto& i) { table(i, root, 1, 0xFFFF); },
         "runs past"},
        {"data where a table belongs", [](auto& i) { entry(i, root, 1, rt_manifest, data_entry); },
         "is not a table"},
        {"a fourth level", [](auto& i) { entry(i, name_table, 0, 0x409, table_bit | root); },
         "fourth level"},
        {"no language", [](auto& i) { table(i, name_table, 0, 0); }, "no language"},
        {"a data entry beyond the directory",
         [](auto& i) { entry(i, name_table, 0, 0x409, 0x7FFF0000u); }, "data entry outside"},
        {"data beyond the sections",
         [](auto& i) { put<std::uint32_t>(i, section_file + data_entry, 0x9000); }, "data outside"},
        {"data longer than its section",
         [](auto& i) { put<std::uint32_t>(i, section_file + data_entry + 4, 0x300); },
         "data outside"},
    };
    for (const auto& c : cases) {
        auto image = image_with("<assembly/>");
        c.spoil(image);
        const auto read = read_resource(image, rt_manifest, process_manifest);
        ASSERT_FALSE(read) << c.what;
        EXPECT_THAT(read.error(), HasSubstr(c.error)) << c.what;
    }
}

}  // namespace
}  // namespace zorl::test
