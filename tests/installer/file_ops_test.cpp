// The runtime copy of step 6: each file opened once, as itself, checked and copied from that
// handle; what a package folder an ordinary user controls may hold instead is refused.
#include "src/installer/file_ops.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/file.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli::install {
namespace {

namespace fs = std::filesystem;
using zorl::base::path_to_utf8;

struct Package {
    zorl::test::TempDir dir;
    fs::path source = dir.path() / L"package" / L"runtime";
    fs::path target = dir.path() / L"Program Files" / L"zorl-cli" / L"runtime";
    fs::path outside = dir.path() / L"admins-only.bin";

    Package() {
        fs::create_directories(source);
        dir.write("package/runtime/sing-box.exe", "kernel");
        dir.write("package/runtime/wintun.dll", "driver");
        dir.write("admins-only.bin", "secret");
    }
    std::string read(const fs::path& p) const {
        auto text = zorl::base::read_file(p);
        return text ? *text : "<missing>";
    }
    std::string deploy() const {
        auto r = deploy_runtime(source, target);
        return r ? "ok" : r.error();
    }
};

TEST(DeployRuntime, CopiesBothFilesOverAnyEarlierCopy) {
    Package p;
    fs::create_directories(p.target);
    p.dir.write("Program Files/zorl-cli/runtime/wintun.dll", "an older and longer driver");
    ASSERT_EQ(p.deploy(), "ok");
    EXPECT_EQ(p.read(p.target / L"sing-box.exe"), "kernel");
    EXPECT_EQ(p.read(p.target / L"wintun.dll"), "driver");
}

TEST(DeployRuntime, RefusesWhatIsNotTheFileItself) {
    const struct {
        const char* name;
        std::function<void(Package&)> arrange;
        std::function<std::string(const Package&)> refused;
    } cases[] = {
        {"missing driver", [](Package& p) { fs::remove(p.source / L"wintun.dll"); },
         [](const Package& p) {
             return "随包运行时缺少 " + path_to_utf8(p.source / L"wintun.dll");
         }},
        {"folder in place of the kernel",
         [](Package& p) {
             fs::remove(p.source / L"sing-box.exe");
             fs::create_directory(p.source / L"sing-box.exe");
         },
         [](const Package& p) {
             return "随包运行时缺少 " + path_to_utf8(p.source / L"sing-box.exe");
         }},
        // A second name of a file the user may not read would be copied where users can.
        {"hard link to another file",
         [](Package& p) {
             fs::remove(p.source / L"wintun.dll");
             ASSERT_TRUE(
                 ::CreateHardLinkW((p.source / L"wintun.dll").c_str(), p.outside.c_str(), nullptr));
         },
         [](const Package& p) {
             return "随包运行时 " + path_to_utf8(p.source / L"wintun.dll") +
                    " 有多个硬链接，拒绝使用";
         }},
        {"no runtime folder", [](Package& p) { fs::remove_all(p.source); },
         [](const Package& p) {
             return "随包运行时缺少 " + path_to_utf8(p.source / L"sing-box.exe");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Package p;
        c.arrange(p);
        EXPECT_EQ(p.deploy(), c.refused(p));
        // Refused before anything is copied.
        EXPECT_FALSE(fs::exists(p.target));
        EXPECT_EQ(p.read(p.outside), "secret");
    }
}

// Where the system makes them, a runtime folder or file that is a link is refused, never
// followed; wine makes neither.
TEST(DeployRuntime, LinksInThePackageAreRefused) {
    Package p;
    const fs::path elsewhere = p.dir.path() / L"elsewhere";
    fs::create_directories(elsewhere);
    p.dir.write("elsewhere/sing-box.exe", "kernel");
    p.dir.write("elsewhere/wintun.dll", "driver");
    const fs::path linked = p.dir.path() / L"linked-runtime";
    std::error_code ec;
    fs::create_directory_symlink(elsewhere, linked, ec);
    if (ec || !fs::is_symlink(linked, ec)) GTEST_SKIP() << "wine made no directory link here";
    auto r = deploy_runtime(linked, p.target);
    EXPECT_EQ(r ? "ok" : r.error(),
              "随包运行时目录 " + path_to_utf8(linked) + " 是 reparse point，拒绝使用");
    fs::remove(p.source / L"wintun.dll");
    fs::create_symlink(p.outside, p.source / L"wintun.dll", ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(p.deploy(), "随包运行时 " + path_to_utf8(p.source / L"wintun.dll") +
                              " 是 reparse point，拒绝使用");
    EXPECT_FALSE(fs::exists(p.target));
}

// What the handles tell decides: a runtime folder or file that is a reparse point (a junction
// or symbolic link, wherever it leads) and a file with a further name are refused.
TEST(DeployRuntime, ALinkOrASecondNameIsRefusedByWhatTheHandleTells) {
    using zorl::base::EntryInfo;
    const fs::path folder = L"C:\\pkg\\runtime";
    const fs::path file = folder / L"wintun.dll";
    const EntryInfo plain_folder{FILE_ATTRIBUTE_DIRECTORY, 0};
    const EntryInfo junction{FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
                             IO_REPARSE_TAG_MOUNT_POINT};
    const EntryInfo folder_link{FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
                                IO_REPARSE_TAG_SYMLINK};
    const std::string folder_refused =
        "随包运行时目录 " + path_to_utf8(folder) + " 是 reparse point，拒绝使用";
    EXPECT_EQ(runtime_folder_refusal(plain_folder, folder), std::nullopt);
    EXPECT_EQ(runtime_folder_refusal(junction, folder), folder_refused);
    EXPECT_EQ(runtime_folder_refusal(folder_link, folder), folder_refused);

    const struct {
        EntryInfo entry;
        std::uint32_t links;
        std::optional<std::string> refused;
    } files[] = {
        {{FILE_ATTRIBUTE_ARCHIVE, 0}, 1, std::nullopt},
        {{FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK},
         1,
         "随包运行时 " + path_to_utf8(file) + " 是 reparse point，拒绝使用"},
        {{FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_MOUNT_POINT},
         1,
         "随包运行时 " + path_to_utf8(file) + " 是 reparse point，拒绝使用"},
        {{FILE_ATTRIBUTE_ARCHIVE, 0},
         2,
         "随包运行时 " + path_to_utf8(file) + " 有多个硬链接，拒绝使用"},
    };
    for (const auto& c : files) {
        SCOPED_TRACE(std::to_string(c.entry.attributes) + " links " + std::to_string(c.links));
        EXPECT_EQ(runtime_file_refusal(c.entry, c.links, file), c.refused);
    }
}

// A held folder is judged by what its handle tells: a junction or a folder link is refused
// even when it leads to a sound folder, and so is what is not a folder at all.
TEST(HeldFolder, ALinkOrAFileInPlaceOfTheFolderIsRefused) {
    using zorl::base::EntryInfo;
    const struct {
        EntryInfo entry;
        std::string outcome;
    } cases[] = {
        {{FILE_ATTRIBUTE_DIRECTORY, 0}, "ok"},
        {{FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_MOUNT_POINT},
         "日志目录 是 reparse point，拒绝使用"},
        {{FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK},
         "日志目录 是 reparse point，拒绝使用"},
        {{FILE_ATTRIBUTE_ARCHIVE, 0}, "日志目录不是目录，拒绝使用"},
        {{FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK},
         "日志目录不是目录，拒绝使用"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.entry.attributes));
        const auto judged = judge_folder_entry(c.entry, "日志目录");
        EXPECT_EQ(judged ? "ok" : judged.error(), c.outcome);
    }
}

}  // namespace
}  // namespace zorl_cli::install
