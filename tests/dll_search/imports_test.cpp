// The three programs name only the system's known libraries in their import tables: the
// loader takes those from the system folder whatever lies beside the program, and every
// other library is loaded on first use from the system folder only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "tests/dll_search/pe_imports.hpp"
#include "tests/dll_search/pe_test_image.hpp"
#include "tests/support/fixture_path.hpp"

namespace zorl::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The libraries of the system's KnownDLLs list (Windows 10 and 11) and ntdll, which the
// loader maps into every process first.
constexpr const char* known_libraries[] = {
    "ntdll.dll",   "kernel32.dll", "advapi32.dll", "user32.dll",  "gdi32.dll",    "shell32.dll",
    "ole32.dll",   "oleaut32.dll", "ws2_32.dll",   "msvcrt.dll",  "setupapi.dll", "sechost.dll",
    "rpcrt4.dll",  "combase.dll",  "shlwapi.dll",  "shcore.dll",  "comdlg32.dll", "imagehlp.dll",
    "imm32.dll",   "msctf.dll",    "normaliz.dll", "nsi.dll",     "psapi.dll",    "wldap32.dll",
    "clbcatq.dll", "coml2.dll",    "difxapi.dll",  "gdiplus.dll",
};

bool is_known(const std::string& library) {
    return std::any_of(std::begin(known_libraries), std::end(known_libraries),
                       [&](const char* k) { return zorl::base::ascii_iequals(library, k); });
}

// Keeps the order and spelling of the input, so a failed IsEmpty check prints the very names that
// are not on the list.
std::vector<std::string> unknown(const std::vector<std::string>& libraries) {
    std::vector<std::string> out;
    std::copy_if(libraries.begin(), libraries.end(), std::back_inserter(out),
                 [](const std::string& l) { return !is_known(l); });
    return out;
}

class ProgramImports : public ::testing::TestWithParam<const wchar_t*> {};

// Runs once for each program in the suite below. The check for kernel32.dll comes first because an
// empty list would pass both IsEmpty checks without proving anything.
TEST_P(ProgramImports, NameOnlyKnownSystemLibraries) {
    const auto imports = read_imports(fixture_path(GetParam()));
    ASSERT_TRUE(imports) << imports.error();
    EXPECT_THAT(imports->imports, ::testing::Contains(::testing::StrCaseEq("kernel32.dll")));
    EXPECT_THAT(unknown(imports->imports), IsEmpty());
    EXPECT_THAT(unknown(imports->delayed), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramImports,
                         ::testing::Values(L"zorl-cli-service.exe", L"zorl-cli.exe",
                                           L"zorl-cli-proxy-guard.exe"));

// A small PE32+ image: the headers, one section at RVA 0x1000 (file offset 0x200) holding
// the import descriptors, the delay-load descriptors and the names.
struct ImageSpec {
    std::vector<std::string> imports;
    std::vector<std::string> delayed;
};

using namespace pe_image;
// Import and delay-load tables have the fixed indexes 1 and 13 among the data directories. Each
// entry is an RVA followed by a size 4 bytes later.
constexpr std::size_t import_dir_entry = directory_entry(1);
constexpr std::size_t delay_dir_entry = directory_entry(13);

// Lays the section out in three parts: import descriptors from its start, delay-load descriptors
// from 0x100, names from 0x200. With 20 and 32 bytes each, 0x100 bytes hold 12 and 8 descriptors,
// one of which must stay zero to end the table. A spec may thus name up to 11 imports and 7
// delayed libraries.
std::vector<std::uint8_t> make_image(const ImageSpec& spec) {
    auto image = one_section_image();
    const std::uint32_t imports = section_rva, delayed = section_rva + 0x100;
    std::uint32_t name = section_rva + 0x200;
    // Copies the text without its NUL and steps one byte further, so the zero already in the image
    // ends the name. KERNEL32.dll has 12 characters: placed at RVA 0x1200, it puts the next name
    // at 0x120D.
    const auto add_name = [&](const std::string& text) {
        std::memcpy(image.data() + section_file + (name - section_rva), text.data(), text.size());
        const std::uint32_t at = name;
        name += static_cast<std::uint32_t>(text.size() + 1);
        return at;
    };
    // Fills in the name field alone, 12 bytes into each descriptor, as that is what the reader
    // looks at. The second descriptor's field lies at 20 + 12 = 0x20 in the section.
    for (std::size_t i = 0; i < spec.imports.size(); ++i)
        put<std::uint32_t>(image, section_file + (imports - section_rva) + i * 20 + 12,
                           add_name(spec.imports[i]));
    for (std::size_t i = 0; i < spec.delayed.size(); ++i) {
        const std::size_t at = section_file + (delayed - section_rva) + i * 32;
        const std::uint32_t rva = add_name(spec.delayed[i]);
        put<std::uint32_t>(image, at, 1);  // attributes: the fields are RVAs
        put<std::uint32_t>(image, at + 4, rva);
    }
    // The size 0x100 is nominal here: read_imports follows the descriptors to the zero one and
    // does not consult it.
    put<std::uint32_t>(image, import_dir_entry, imports);
    put<std::uint32_t>(image, import_dir_entry + 4, 0x100);
    if (!spec.delayed.empty()) {
        put<std::uint32_t>(image, delay_dir_entry, delayed);
        put<std::uint32_t>(image, delay_dir_entry + 4, 0x100);
    }
    return image;
}

TEST(PeImports, ReadsBothTablesInFileOrder) {
    const auto image = make_image({{"KERNEL32.dll", "bcrypt.dll"}, {"WTSAPI32.dll", "x.dll"}});
    const auto read = read_imports(image);
    ASSERT_TRUE(read) << read.error();
    EXPECT_THAT(read->imports, ElementsAre("KERNEL32.dll", "bcrypt.dll"));
    EXPECT_THAT(read->delayed, ElementsAre("WTSAPI32.dll", "x.dll"));
    // KERNEL32.dll drops out despite its upper case, which covers ascii_iequals in is_known as
    // well.
    EXPECT_THAT(unknown(read->imports), ElementsAre("bcrypt.dll"));
}

TEST(PeImports, ReadsABuiltLibrary) {
    // The planted-library fixture is linked against kernel32 alone.
    const auto read = read_imports(fixture_path(L"planted_library.dll"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_THAT(read->imports, ElementsAre(::testing::StrCaseEq("kernel32.dll")));
    EXPECT_THAT(read->delayed, IsEmpty());
}

TEST(PeImports, RefusesMalformedImages) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*spoil)(std::vector<std::uint8_t>&);
        const char* error;
    };
    // Each case spoils one spot, and the order of the reader's checks decides which error it
    // meets. An image cut to 0x40 bytes still holds the 4 bytes at 0x3C, so it fails at the
    // signature and not at the MZ header. In the last case the table starts 8 bytes before the
    // section's end, so the name field of its first descriptor, 12 bytes in, already lies beyond
    // it.
    const Case cases[] = {
        {"no MZ", [](auto& i) { i[0] = 'X'; }, "no MZ header"},
        {"cut after the DOS header", [](auto& i) { i.resize(0x40); }, "no PE signature"},
        {"PE header beyond the end", [](auto& i) { put<std::uint32_t>(i, 0x3C, 0x7FFFFFF0); },
         "no PE signature"},
        {"no PE signature", [](auto& i) { i[0x41] = 'X'; }, "no PE signature"},
        {"unknown magic", [](auto& i) { put<std::uint16_t>(i, optional_header, 0x107); }, "magic"},
        {"section beyond the end", [](auto& i) { i.resize(section_file + 0x10); }, "section 0"},
        {"imports outside the sections",
         [](auto& i) { put<std::uint32_t>(i, import_dir_entry, 0x9000); }, "outside"},
        {"name outside the sections",
         [](auto& i) { put<std::uint32_t>(i, section_file + 12, 0x9000); }, "no readable name"},
        {"name without its end",
         [](auto& i) { std::fill(i.begin() + section_file + 0x200, i.end(), std::uint8_t{'a'}); },
         "no readable name"},
        {"table without its end",
         [](auto& i) { put<std::uint32_t>(i, import_dir_entry, section_rva + section_size - 8); },
         "past the end"},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so the damage of one does not carry over into the next.
        auto image = make_image({{"KERNEL32.dll"}, {}});
        c.spoil(image);
        const auto read = read_imports(image);
        // Must be an ASSERT: the next line calls error(), which requires that the read has failed.
        ASSERT_FALSE(read) << c.what;
        EXPECT_THAT(read.error(), HasSubstr(c.error)) << c.what;
    }
}

}  // namespace
}  // namespace zorl::test
