/*
 * Tests the path comparison that decides whether two spellings mean the same file. The first test
 * uses a table of plain strings and pins two canonical forms outright; the second creates a real
 * file and compares it under other spellings.
 */
#include "base/path.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "base/file.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl::base {
namespace {

using zorl::test::TempDir;

TEST(CanonicalPath, ToleratesCaseSeparatorsAndRedundantParts) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Case folding goes beyond ASCII: İ equals a plain i followed by the combining dot CC 87.
    // Parent steps with nothing before them are dropped, so ..\..\x equals x.
    const Case cases[] = {
        {"C:/Program Files/X/sing-box.exe", R"(c:\program files\x\.\SING-BOX.EXE)", true},
        {R"(\\?\C:\Program Files\X\sing-box.exe)", R"(C:\Program Files\X\sing-box.exe)", true},
        {R"(C:\a\b\..\c)", R"(c:\a\c)", true},
        {R"(C:\a\\b\)", R"(c:\a\b)", true},
        {R"(..\..\x)", "x", true},
        {R"(C:\a\c)", R"(C:\a\d)", false},
        {R"(C:\a\c)", R"(D:\a\c)", false},
        {R"(C:\a\sing-box.exe)", R"(C:\a\sing-box.exe.bak)", false},
        {"C:\\ÄÖ\\Файл.EXE", "c:\\äö\\файл.exe", true},
        {"C:\\İ", "c:\\i\xCC\x87", true},
        {"", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(path::canonical_eq(c.a, c.b), c.equal) << c.a << " | " << c.b;
    EXPECT_EQ(path::canonical_form("C:/Program Files/X/./sing-box.exe/"),
              R"(c:\program files\x\sing-box.exe)");
    // Three parent steps meet only the two parts C: and X, so even the drive is used up and just y
    // remains.
    EXPECT_EQ(path::canonical_form(R"(\\?\C:\X\..\..\..\Y)"), "y");
}

TEST(CanonicalPath, ResolvesExistingFilesThroughTheFileSystem) {
    TempDir dir;
    const auto file = dir.path() / L"Some File.TXT";
    ASSERT_TRUE(
        zorl::base::replace_file(file, "x", L".tmp", zorl::base::TempOpen::create_or_truncate));
    const std::string plain = zorl::base::path_to_utf8(file);
    std::string respelled = plain;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of non-ASCII characters can be.
    for (char& c : respelled)
        c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(path::canonical_eq(plain, respelled));
    EXPECT_TRUE(path::canonical_eq(plain, R"(\\?\)" + plain));
    // The folder sub is not created by this test; the step into it and back out must cancel all
    // the same.
    EXPECT_TRUE(path::canonical_eq(
        plain, zorl::base::path_to_utf8(dir.path() / L"sub" / L".." / L"Some File.TXT")));
    EXPECT_FALSE(path::canonical_eq(plain, zorl::base::path_to_utf8(dir.path() / L"Other.TXT")));
}

}  // namespace
}  // namespace zorl::base
