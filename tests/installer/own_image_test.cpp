// The installer's own program file: held against renames and writes while the run lasts, and
// told apart from any other file at its name, a byte-for-byte copy of it among them.
#include "src/installer/own_image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/file.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli::install {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(OwnImage, TheRunningProgramIsHeldAgainstRenamesAndWrites) {
    const auto exe = zorl::base::current_exe_path();
    ASSERT_TRUE(exe);
    // self has to stay alive to the end of the test, as the file handle in it is what blocks the
    // rename below. Windows by itself allows a running program to be renamed.
    const auto self = hold_own_image(*exe);
    ASSERT_TRUE(self) << self.error();
    EXPECT_EQ(self->path, *exe);
    EXPECT_TRUE(self->file);

    const fs::path aside = exe->parent_path() / (exe->filename().wstring() + L".aside");
    const bool renamed = ::MoveFileExW(exe->c_str(), aside.c_str(), 0);
    // Undone before the check reports anything, so that a failure does not leave the test program
    // under another name.
    if (renamed) ::MoveFileExW(aside.c_str(), exe->c_str(), 0);
    EXPECT_FALSE(renamed);
    // Shares reading, writing and deleting, so a refusal cannot come from this call's own share
    // mode clashing with handles already open.
    const zorl::base::FileHandle writer(::CreateFileW(
        exe->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_FALSE(writer);
}

TEST(OwnImage, AnyOtherFileAtTheProgramsNameIsRefused) {
    const auto exe = zorl::base::current_exe_path();
    ASSERT_TRUE(exe);
    zorl::test::TempDir dir;
    // Has the same bytes as the running program, so a check that compared contents would accept
    // it. Only the identity of the file tells them apart.
    const fs::path copy = dir.path() / L"copy.exe";
    ASSERT_TRUE(::CopyFileW(exe->c_str(), copy.c_str(), TRUE));
    const fs::path other = dir.path() / L"other.exe";
    ASSERT_TRUE(
        ::CopyFileW(zorl::test::fixture_path(L"svc_child.exe").c_str(), other.c_str(), TRUE));
    struct Case {
        fs::path file;
        std::string error;
    };
    const std::string not_it = " 已不是正在运行的程序本身（启动后被改名或替换），已中止";
    // Covers three ways to be refused: the file opens but is not the running image, it opens but
    // cannot be mapped because Windows maps no file of zero length, or it cannot be opened at all.
    const Case cases[] = {
        {copy, zorl::base::path_to_utf8(copy) + not_it},
        {other, zorl::base::path_to_utf8(other) + not_it},
        {dir.write("text.exe", "not a program"),
         zorl::base::path_to_utf8(dir.path() / L"text.exe") + not_it},
        // Nothing to map: the check cannot be made, and that refuses too.
        {dir.write("empty.exe", ""), "无法核对 " +
                                         zorl::base::path_to_utf8(dir.path() / L"empty.exe") +
                                         " 是否就是正在运行的程序：映射文件失败："},
        {dir.path() / L"missing.exe",
         "打开自身文件 " + zorl::base::path_to_utf8(dir.path() / L"missing.exe") + " 失败："},
    };
    for (const auto& c : cases) {
        const auto held = hold_own_image(c.file);
        ASSERT_FALSE(held) << zorl::base::path_to_utf8(c.file);
        // A substring match, because the mapping and opening messages go on after the colon with a
        // reason that the table leaves out.
        EXPECT_THAT(held.error(), HasSubstr(c.error));
    }
}

}  // namespace
}  // namespace zorl_cli::install
