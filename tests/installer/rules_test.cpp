// The rules bundle: archive choice, SOURCE.txt and the anchor, contained unpacking, the manifest
// and the swap with its backup.
#include "src/installer/rules.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>

#include "base/file.hpp"
#include "tests/installer/rules_test_support.hpp"
#include "tests/support/walk_swap.hpp"

namespace zorl_cli::install {
namespace {

using testing::archive_fixture;
using testing::Bundle;
using zorl::base::path_to_utf8;
using Names = std::vector<std::string>;

const std::string long_dir =
    "deeply-nested-folder-name-that-goes-on/"
    "and-on-and-on-until-the-name-no-longer-fits-in-one-header";

// The same content packed in three tar dialects must give the same result, down to the bytes of
// both files. The listing also shows that old.srs, which the bundle starts with, is gone.
TEST(RulesBundle, EachArchiveFormatInstallsTheFlatFolderAndReplacesTheOldOneWhole) {
    for (const char* fixture : {"good-gnu", "good-pax", "good-ustar"}) {
        Bundle b(fixture);
        auto installed = extract_rules(b.archive, b.data, b.options);
        ASSERT_TRUE(installed) << fixture << ": " << installed.error();
        EXPECT_EQ(installed->version, "2025.1");
        EXPECT_EQ(installed->items, 2u);
        EXPECT_EQ(b.listing(b.data / L"rules"), (Names{"geoip-cn.srs", "geosite-cn.srs"}))
            << fixture;
        EXPECT_EQ(b.rules_file("geosite-cn.srs"), "cn-domains");
        EXPECT_EQ(b.rules_file("geoip-cn.srs"), "cn-addresses!");
        // Neither the staging folder nor the backup stays behind.
        EXPECT_EQ(b.listing(b.data), (Names{"rules"})) << fixture;
    }
}

TEST(RulesBundle, ALargeRuleFileAcrossTwoCompressedFramesArrivesWhole) {
    Bundle b("two-frames");
    auto installed = extract_rules(b.archive, b.data, b.options);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->items, 1u);
    // Comparing the full 300000 bytes catches a reader that takes the end of the first compressed
    // frame for the end of the data.
    EXPECT_EQ(b.rules_file("big.srs"), std::string(300000, 'r'));
}

// Tar stores data in records of 512 bytes. An empty file has no data record, and files of 512 and
// 1024 bytes fill theirs without padding, so an off-by-one in skipping padding would misread the
// next header. tail.srs shows that the reader is still aligned after them.
TEST(RulesBundle, EmptyAndWholeRecordFilesFollowedByMoreEntriesAreAllInstalled) {
    Bundle b("blocks");
    auto installed = extract_rules(b.archive, b.data, b.options);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->items, 4u);
    EXPECT_EQ(b.listing(b.data / L"rules"),
              (Names{"empty.srs", "one-block.srs", "tail.srs", "two-blocks.srs"}));
    EXPECT_EQ(b.rules_file("empty.srs"), "");
    EXPECT_EQ(b.rules_file("one-block.srs"), std::string(512, 'a'));
    EXPECT_EQ(b.rules_file("two-blocks.srs"), std::string(1024, 'b'));
    EXPECT_EQ(b.rules_file("tail.srs"), "tail");
}

TEST(RulesBundle, ReinstallWithAnotherVersionLeavesOnlyItsFiles) {
    Bundle b("good-gnu");
    ASSERT_TRUE(extract_rules(b.archive, b.data, b.options));
    Bundle next("v2", "2025.2");
    // The second bundle's data folder is replaced by the first one's result, so the next install
    // meets the files of 2025.1. geoip-cn.srs must then vanish, which shows that the folder is
    // swapped rather than merged.
    std::filesystem::remove_all(next.data);
    std::filesystem::copy(b.data, next.data, std::filesystem::copy_options::recursive);
    auto installed = extract_rules(next.archive, next.data, next.options);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->version, "2025.2");
    EXPECT_EQ(next.listing(next.data / L"rules"), (Names{"geosite-cn.srs"}));
    EXPECT_EQ(next.rules_file("geosite-cn.srs"), "v2-domains");
}

// An ordinary user who can change the package folder swaps the archive once it has been
// checked: whatever way the swap is tried, the checked bytes are the ones unpacked.
TEST(RulesBundle, AnArchiveSwappedAfterItsCheckNeverReachesTheDataFolder) {
    Bundle b("good-gnu");
    const std::filesystem::path other = b.dir.path() / L"other.tar.zst";
    std::filesystem::copy_file(archive_fixture("v2"), other);
    std::vector<std::string> swaps;
    // The hook runs between the check and the unpacking and tries four ways to change the archive,
    // noting each that succeeds. Windows refuses them while another handle is open that shares
    // neither writing nor deletion.
    b.options.before_unpack = [&] {
        const std::filesystem::path spare = b.dir.path() / L"spare.tar.zst";
        // A successful rename uses up its source, so the attempt works on a copy and leaves
        // other.tar.zst for the later ones.
        std::filesystem::copy_file(other, spare, std::filesystem::copy_options::overwrite_existing);
        if (::MoveFileExW(spare.c_str(), b.archive.c_str(), MOVEFILE_REPLACE_EXISTING))
            swaps.push_back("renamed over");
        const std::filesystem::path aside = b.dir.path() / L"aside.tar.zst";
        if (::MoveFileExW(b.archive.c_str(), aside.c_str(), 0)) {
            swaps.push_back("moved aside");
            ::CopyFileW(other.c_str(), b.archive.c_str(), FALSE);
        }
        if (::CopyFileW(other.c_str(), b.archive.c_str(), FALSE)) swaps.push_back("copied over");
        // This open shares reading and writing itself, so a refusal comes from the handle already
        // held and not from its own flags.
        zorl::base::FileHandle w(::CreateFileW(b.archive.c_str(), GENERIC_WRITE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
        if (w) swaps.push_back("opened for writing");
    };
    auto installed = extract_rules(b.archive, b.data, b.options);
    // Checked ahead of the result, so a swap that got through is reported by name even if the
    // install failed as well.
    EXPECT_EQ(swaps, Names{});
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->items, 2u);
    EXPECT_EQ(b.listing(b.data / L"rules"), (Names{"geoip-cn.srs", "geosite-cn.srs"}));
    EXPECT_EQ(b.rules_file("geosite-cn.srs"), "cn-domains");
    EXPECT_EQ(*sha256_file(b.archive), b.digest);
}

// Names compare as text, not as version numbers: 9 beats 10 because '9' sorts after '1'. A
// different prefix or the ending .tar.gz rules a file out, while an empty version still counts as
// a match.
TEST(RulesBundle, TheArchiveWithTheGreatestNameIsChosen) {
    const struct {
        Names files;
        std::optional<std::string> chosen;
    } cases[] = {
        {{"zorl-rules-9.tar.zst", "zorl-rules-10.tar.zst"}, "zorl-rules-9.tar.zst"},
        {{"zorl-rules-a.tar.zst", "zorl-rules-b.tar.zst", "other-c.tar.zst", "zorl-rules-c.tar.gz"},
         "zorl-rules-b.tar.zst"},
        {{"zorl-rules-.tar.zst"}, "zorl-rules-.tar.zst"},
        {{"SOURCE.txt"}, std::nullopt},
    };
    for (const auto& c : cases) {
        zorl::test::TempDir dir;
        std::filesystem::create_directories(dir.path() / L"resources" / L"rules");
        for (const auto& f : c.files) dir.write("resources/rules/" + f, "x");
        // A folder with an archive's name is no archive.
        std::filesystem::create_directories(dir.path() / L"resources" / L"rules" /
                                            L"zorl-rules-z.tar.zst");
        // zorl-rules-z.tar.zst sorts after the files of every case, so counting folders would
        // choose it, and would find something even where just SOURCE.txt exists.
        const auto found = find_rules_archive(dir.path());
        ASSERT_EQ(found.has_value(), c.chosen.has_value());
        if (found) {
            EXPECT_EQ(path_to_utf8(found->filename()), *c.chosen);
        }
    }
    // A package without the resources/rules folder gives no archive.
    zorl::test::TempDir empty;
    EXPECT_FALSE(find_rules_archive(empty.path()));

    // The empty version is found, then refused by name.
    Bundle b("good-gnu", "");
    EXPECT_EQ(extract_rules(b.archive, b.data, b.options).error(),
              "规则归档文件名不合法：" + path_to_utf8(b.archive));
}

TEST(RulesBundle, SourceFileAndAnchorAreCheckedBeforeAnythingIsCreated) {
    // This bundle serves only to learn the archive's digest, which the table below needs in its
    // texts.
    Bundle probe("good-gnu");
    const std::string d = probe.digest;
    std::string upper = d;
    // toupper is undefined for negative values, hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string other(64, 'a');
    // The key must start its line in lower case, and the first such line decides: an empty one is
    // not made up for by a good one below it. Blanks around the digest and its letter case do not
    // matter, in SOURCE.txt or in the anchor. A digest one digit short counts as a mismatch, and a
    // byte that is not UTF-8 as a failure to read.
    const struct {
        std::optional<std::string> source;  // none: no SOURCE.txt
        std::string anchor;
        std::string error;  // empty: installed
    } cases[] = {
        {"archive_sha256: " + d + "\n", d, ""},
        {"name: x\r\narchive_sha256:   " + upper + " \r\nmore\n", "  " + upper + "\n", ""},
        {"archive_sha256:" + d, d, ""},
        {"archive_sha256:\narchive_sha256: " + d + "\n", d, "SOURCE.txt 缺少 archive_sha256"},
        {" archive_sha256: " + d + "\n", d, "SOURCE.txt 缺少 archive_sha256"},
        {"ARCHIVE_SHA256: " + d + "\n", d, "SOURCE.txt 缺少 archive_sha256"},
        {"archive_sha256: " + other + "\n", d,
         "规则归档 sha256 不匹配：SOURCE.txt " + other + "，实际 " + d},
        {"archive_sha256: " + d.substr(1) + "\n", d,
         "规则归档 sha256 不匹配：SOURCE.txt " + d.substr(1) + "，实际 " + d},
        {"archive_sha256: " + d + "\n", other,
         "规则归档 sha256 与编译期锚点不一致：锚点 " + other + "，实际 " + d},
        {std::string("archive_sha256: \xff\n"), d, "<read>"},
        {std::nullopt, d, "<read>"},
    };
    for (const auto& c : cases) {
        Bundle b("good-gnu");
        const auto source = b.rules_package / L"SOURCE.txt";
        // The bundle comes with a SOURCE.txt, so the case without one has to remove it.
        if (c.source) {
            b.source(*c.source);
        } else {
            std::filesystem::remove(source);
        }
        b.options.anchor = c.anchor;
        auto installed = extract_rules(b.archive, b.data, b.options);
        const std::string shown = c.source.value_or("<none>");
        if (c.error.empty()) {
            EXPECT_TRUE(installed) << shown << ": " << installed.error();
            continue;
        }
        ASSERT_FALSE(installed) << shown;
        // For read failures only the start of the message is fixed, so the rest is not compared.
        if (c.error == "<read>") {
            EXPECT_TRUE(installed.error().starts_with("读取 " + path_to_utf8(source) + " 失败："))
                << installed.error();
        } else {
            EXPECT_EQ(installed.error(), c.error) << shown;
        }
        // After a refusal the data folder holds the previous rules and no staging folder.
        EXPECT_EQ(b.listing(b.data), (Names{"rules"})) << shown;
        EXPECT_EQ(b.listing(b.data / L"rules"), (Names{"old.srs"})) << shown;
    }
}

// A build without an anchor installs no rules, however well SOURCE.txt matches.
TEST(RulesBundle, WithoutAnAnchorAnArchiveIsRefused) {
    // Empty, blank, too short, and 64 characters with one that is no hex digit: each counts as
    // having no anchor, and the message says so instead of reporting a mismatch.
    for (const std::string& anchor :
         std::vector<std::string>{"", "   ", "abc", std::string(63, 'a') + "g"}) {
        Bundle b("good-gnu");
        b.options.anchor = anchor;
        auto installed = extract_rules(b.archive, b.data, b.options);
        ASSERT_FALSE(installed) << anchor;
        EXPECT_EQ(installed.error(),
                  "本程序构建时没有规则归档的锚点（rules_sha256），拒绝安装规则：" +
                      path_to_utf8(b.archive));
        EXPECT_EQ(b.listing(b.data / L"rules"), (Names{"old.srs"}));
    }
}

TEST(RulesBundle, StagingFolderFailuresLeaveTheRulesAndNoStaging) {
    Bundle b("good-gnu");
    // The staging folder is not created together with missing parents, so an absent data folder is
    // an error and stays absent.
    const auto missing = b.dir.path() / L"no-data";
    EXPECT_EQ(extract_rules(b.archive, missing, b.options).error(),
              fmt::format("创建规则 staging 目录失败（Win32 {}）", ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(std::filesystem::exists(missing));

    // The private-folder creation is the one the caller hands in; its text is the step's text.
    std::vector<std::string> labels;
    // Records the label of each call and refuses the one for the flat folder, passing others on to
    // the real function. The staging folder therefore already exists when the step fails and has
    // to be removed again.
    b.options.create_private_dir = [&](const std::filesystem::path& p,
                                       std::string_view label) -> std::expected<void, std::string> {
        labels.emplace_back(label);
        if (p.filename() == L"flat") return std::unexpected("创建规则 staging 目录失败（Win32 5）");
        return create_private_dir(p, label);
    };
    EXPECT_EQ(extract_rules(b.archive, b.data, b.options).error(),
              "创建规则 staging 目录失败（Win32 5）");
    // Two calls reached the hook, the second being the refused one, and both carry the same label.
    EXPECT_EQ(labels, (Names{"规则 staging 目录", "规则 staging 目录"}));
    EXPECT_EQ(b.listing(b.data), (Names{"rules"}));
    EXPECT_EQ(b.listing(b.data / L"rules"), (Names{"old.srs"}));

    // A leftover staging folder of this process id is replaced.
    b.options.create_private_dir = create_private_dir;
    // The number in the folder name is the process id the bundle's options carry, so the install
    // wants this very name. stale.srs must not reach the installed rules.
    std::filesystem::create_directories(b.data / L"rules.staging-4242" / L"extract");
    b.dir.write("data/rules.staging-4242/extract/stale.srs", "stale");
    ASSERT_TRUE(extract_rules(b.archive, b.data, b.options));
    EXPECT_EQ(b.listing(b.data), (Names{"rules"}));
    EXPECT_EQ(b.listing(b.data / L"rules"), (Names{"geoip-cn.srs", "geosite-cn.srs"}));
}

TEST(RulesBundle, EntriesOfOtherTypesAndUnsafePathsAreRefused) {
    struct Case {
        std::string fixture;
        std::string error;  // a text ending in "…" is a prefix
    };
    // Windows reads backslashes, drive letters and UNC prefixes as paths too, so they are refused
    // beside the plain slash forms. A colon inside a name would address an alternate data stream
    // on NTFS. In a/../../x one step down is followed by two up, so it leaves the folder although
    // it starts inside. The last two fixtures fail while entries are being read.
    std::vector<Case> cases = {
        {"type-symlink", "规则归档含不允许的条目类型，拒绝解压：symlink"},
        {"type-hardlink", "规则归档含不允许的条目类型，拒绝解压：hardlink"},
        {"type-fifo", "规则归档含不允许的条目类型，拒绝解压：fifo"},
        {"type-sparse", "规则归档含不允许的条目类型，拒绝解压：sparse"},
        {"type-global", "规则归档含不允许的条目类型，拒绝解压：…"},
        {"path-dotdot", "规则归档条目路径不安全：../x"},
        {"path-inner-dotdot", "规则归档条目路径不安全：a/../../x"},
        {"path-root", "规则归档条目路径不安全：/x"},
        {"path-backslash-root", "规则归档条目路径不安全：\\x"},
        {"path-drive", "规则归档条目路径不安全：C:\\x"},
        {"path-unc", "规则归档条目路径不安全：\\\\server\\share\\x"},
        {"path-dot", "规则归档条目路径不安全：."},
        {"top-dot", "规则归档条目路径不安全：./"},
        {"path-stream", "规则归档条目路径不安全：a.srs:hidden"},
        {"cut", "读取规则归档条目失败：…"},
        {"not-zstd", "读取规则归档条目失败：…"},
    };
    // The device fixture is optional; without it the case is left out instead of failing.
    if (std::filesystem::exists(archive_fixture("type-device")))
        cases.push_back({"type-device", "规则归档含不允许的条目类型，拒绝解压：chardev"});
    for (const auto& c : cases) {
        Bundle b(c.fixture);
        auto installed = extract_rules(b.archive, b.data, b.options);
        ASSERT_FALSE(installed) << c.fixture;
        // The closing "…" takes three bytes in UTF-8, hence the 3 cut off before the prefix is
        // compared.
        if (c.error.ends_with("…")) {
            EXPECT_TRUE(installed.error().starts_with(c.error.substr(0, c.error.size() - 3)))
                << installed.error();
        } else {
            EXPECT_EQ(installed.error(), c.error) << c.fixture;
        }
        // Whichever entry caused the refusal, the old rules stay, no staging folder remains, and
        // no x turns up beside the data folder.
        EXPECT_EQ(b.listing(b.data), (Names{"rules"})) << c.fixture;
        EXPECT_EQ(b.rules_file("old.srs"), "old") << c.fixture;
        EXPECT_FALSE(std::filesystem::exists(b.dir.path() / L"x")) << c.fixture;
    }
}

// verify_manifest on an unpacked tree: id and file rules, size before digest, the flat files.
class Manifest : public ::testing::Test {
  protected:
    // Members are initialised in the order they are declared, so dir has to stand before the two
    // paths built from it.
    zorl::test::TempDir dir;
    std::filesystem::path extract = dir.path() / L"extract";
    std::filesystem::path flat = dir.path() / L"flat";
    std::string abc = sha256_hex("abc");
    void SetUp() override {
        std::filesystem::create_directories(extract / L"a");
        std::filesystem::create_directories(flat);
        dir.write("extract/a/b.srs", "abc");
    }
    // Wraps the items into a whole document and overwrites the previous manifest, so a test can
    // call it repeatedly. The flat folder is not emptied in between: files from earlier calls
    // remain there.
    std::expected<std::size_t, std::string> check(const std::string& items) {
        dir.write("extract/manifest.json", R"({"items": [)" + items + "]}");
        return verify_manifest(extract, flat);
    }
    // The defaults describe a/b.srs correctly, with 3 bytes and the digest of "abc", so a test
    // changes just the field it is about. Texts are pasted into the JSON unescaped, which leaves a
    // backslash for the caller to escape.
    std::string item(const std::string& id, const std::string& file = "a/b.srs",
                     std::string sha = "", int bytes = 3) {
        if (sha.empty()) sha = abc;
        return fmt::format(R"({{"id": "{}", "file": "{}", "sha256": "{}", "bytes": {}}})", id, file,
                           sha, bytes);
    }
};

TEST_F(Manifest, IdRules) {
    // Device names are reserved whatever their case, and also with an extension or a blank before
    // it, as in "AUX .x". Windows drops a trailing dot or blank from a name, so such ids would
    // land on another file.
    for (const char* id : {"con", "Com1.srs", "lpt9", "AUX .x", "nul", "a.", "a ", "x/y", "x\\\\y",
                           "c:x", "", ".", ".."}) {
        auto r = check(item(id));
        ASSERT_FALSE(r) << id;
        // The C++ literal gives two backslashes, which JSON decodes to one; the message shows the
        // decoded id.
        EXPECT_EQ(r.error(), fmt::format("manifest 里的规则 id 不合法：{}",
                                         id == std::string("x\\\\y") ? "x\\y" : id));
    }
    // Near misses stay allowed: the reserved ports are matched with digits other than 0, and
    // console merely begins with con.
    for (const char* id : {"com0", "console", "lpt0", "geosite-cn", "规则"}) {
        auto r = check(item(id));
        EXPECT_TRUE(r) << id << ": " << r.error();
        // The output is named after the id plus .srs, not after the file in the archive, and a
        // non-ASCII id must survive the way from UTF-8 to a path.
        EXPECT_EQ(
            *zorl::base::read_file(flat / zorl::base::path_from_utf8(std::string(id) + ".srs")),
            "abc");
    }
}

TEST_F(Manifest, FileRules) {
    // a/../a/b.srs would lead back to the real file and is refused all the same, as is a path that
    // starts with a dot. Device names are refused in a folder too, as in a/nul.
    for (const char* file : {"../a/b.srs", "/a/b.srs", "C:/a/b.srs", ".a", "./a/b.srs",
                             "a/../a/b.srs", "a/b.srs:s", "", "CON", "a/nul"}) {
        auto r = check(item("x", file));
        ASSERT_FALSE(r) << file;
        EXPECT_EQ(r.error(), fmt::format("manifest 里 x 的文件路径不安全：{}", file));
    }
    // Doubled slashes, a lone dot in the middle and backslashes as separators are tolerated, and
    // each of these reaches a/b.srs.
    for (const char* file : {"a//b.srs", "a/./b.srs", "a\\\\b.srs"})
        EXPECT_TRUE(check(item("x", file))) << file;
}

TEST_F(Manifest, ContentChecksAndTheirOrder) {
    std::string upper = abc;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(check(item("x", "a/b.srs", upper)));
    // Both size and digest are wrong here, and the size is what gets reported, which fixes the
    // order of the two checks.
    EXPECT_EQ(check(item("x", "a/b.srs", std::string(64, '0'), 4)).error(),
              "x 大小不匹配：manifest 4，实际 3");
    EXPECT_EQ(check(item("x", "a/b.srs", std::string(64, '0'))).error(), "x sha256 不匹配");
    // A digest of 63 digits gets the same message as a wrong one.
    EXPECT_EQ(check(item("x", "a/b.srs", abc.substr(1))).error(), "x sha256 不匹配");
    EXPECT_TRUE(check(item("x", "a/missing.srs"))
                    .error()
                    .starts_with("读取 " + path_to_utf8(extract / L"a/missing.srs") + " 失败："));
    // A name the file system refuses fails when it is written.
    EXPECT_TRUE(check(item("a*b"))
                    .error()
                    .starts_with("写入 " + path_to_utf8(flat / L"a*b.srs") + " 失败："));
}

TEST_F(Manifest, DuplicateIdsCountTwiceAndTheLaterOneWins) {
    dir.write("extract/a/c.srs", "abcd");
    // Both items write x.srs: the first puts "abc" there, the second replaces it with "abcd". The
    // result is 2 because it counts items, not files.
    auto r = check(item("x") + "," + item("x", "a/c.srs", sha256_hex("abcd"), 4));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(*zorl::base::read_file(flat / L"x.srs"), "abcd");
}

TEST_F(Manifest, ShapeOfTheDocument) {
    // The manifest may also come as arrays, with values taken by position: id, file, sha256,
    // bytes. The outer array stands for the document and its one member for the list of items.
    const std::string array_item = fmt::format(R"(["x", "a/b.srs", "{}", 3])", abc);
    dir.write("extract/manifest.json", "[[" + array_item + "]]");
    EXPECT_EQ(verify_manifest(extract, flat), 1u);
    // An empty list parses well but is still an error, with a text of its own.
    EXPECT_EQ(check("").error(), "manifest.json 没有任何规则项");
    // Cut off, bytes missing, a repeated key, negative bytes, bytes as text, and no items list.
    // The digest "s" would fail the content check as well, so the parse error shows that the whole
    // document is read before any file is looked at.
    const struct {
        std::string text;
    } broken[] = {
        {"{"},
        {R"({"items": [{"id": "x", "file": "a/b.srs", "sha256": "s"}]})"},
        {R"({"items": [{"id": "x", "id": "y", "file": "a/b.srs", "sha256": "s", "bytes": 3}]})"},
        {R"({"items": [{"id": "x", "file": "a/b.srs", "sha256": "s", "bytes": -3}]})"},
        {R"({"items": [{"id": "x", "file": "a/b.srs", "sha256": "s", "bytes": "3"}]})"},
        {R"({"other": []})"}};
    for (const auto& b : broken) {
        dir.write("extract/manifest.json", b.text);
        auto r = verify_manifest(extract, flat);
        ASSERT_FALSE(r) << b.text;
        EXPECT_TRUE(r.error().starts_with("解析 manifest.json 失败：")) << r.error();
    }
    // A missing manifest is reported as a read failure, apart from the parse failures above.
    std::filesystem::remove(extract / L"manifest.json");
    EXPECT_TRUE(verify_manifest(extract, flat).error().starts_with("读取 manifest.json 失败："));
}

TEST(RulesSwap, ABackupThatCannotBeDeletedPutsEverythingBack) {
    zorl::test::TempDir dir;
    const auto target = dir.path() / L"rules";
    const auto fresh = dir.path() / L"flat";
    std::filesystem::create_directories(target);
    std::filesystem::create_directories(fresh);
    dir.write("rules/old.srs", "old");
    dir.write("flat/new.srs", "new");
    RulesOptions options;
    // The process id ends up in the name of the backup, here rules.old-77.
    options.pid = 77;
    // Stands in for a backup that Windows will not delete, for instance because a file in it is
    // open.
    options.remove_backup = [](const std::filesystem::path&) -> std::expected<void, std::string> {
        return std::unexpected("拒绝访问。");
    };
    auto swapped = deploy_rules(fresh, target, options);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error(), "删除旧规则备份失败：拒绝访问。");
    // Both folders are back under their former names: the old rules as the target, the new ones in
    // the flat folder they came from. The backup name is free again because the backup was renamed
    // back.
    EXPECT_EQ(*zorl::base::read_file(target / L"old.srs"), "old");
    EXPECT_EQ(*zorl::base::read_file(fresh / L"new.srs"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / L"rules.old-77"));

    // Through the whole step: the previous rules stay and the staging folder goes.
    Bundle b("good-gnu");
    b.options.remove_backup = options.remove_backup;
    auto installed = extract_rules(b.archive, b.data, b.options);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "删除旧规则备份失败：拒绝访问。");
    EXPECT_EQ(b.listing(b.data), (Names{"rules"}));
    EXPECT_EQ(b.listing(b.data / L"rules"), (Names{"old.srs"}));

    // Without a previous folder there is nothing to back up.
    std::filesystem::remove_all(target);
    // The options still refuse to delete a backup, so success here shows that the deletion is not
    // attempted when no folder stood at the target.
    ASSERT_TRUE(deploy_rules(fresh, target, options));
    EXPECT_EQ(*zorl::base::read_file(target / L"new.srs"), "new");
}

TEST(RulesSwap, TheRecheckOfTheDataFoldersRunsAfterTheSwap) {
    Bundle b("good-gnu");
    std::vector<std::string> seen;
    // The hook notes what the rules folder holds at the moment it is called, then fails. Finding
    // the new files there shows that the swap was already done.
    b.options.ensure_data_dirs =
        [&](const std::filesystem::path& data) -> std::expected<void, std::string> {
        seen = b.listing(data / L"rules");
        return std::unexpected("规则目录 是 reparse point，拒绝使用");
    };
    auto installed = extract_rules(b.archive, b.data, b.options);
    // The hook's error becomes the result of the step, but unlike a failed backup deletion it does
    // not bring the old rules back.
    EXPECT_EQ(installed.error(), "规则目录 是 reparse point，拒绝使用");
    EXPECT_EQ(seen, (Names{"geoip-cn.srs", "geosite-cn.srs"}));
    // The new rules stay; the staging folder goes.
    EXPECT_EQ(b.listing(b.data / L"rules"), (Names{"geoip-cn.srs", "geosite-cn.srs"}));
    EXPECT_EQ(b.listing(b.data), (Names{"rules"}));
}

TEST(RulesStale, LeftoversOfEarlierRunsAreDeletedAndLogged) {
    zorl::test::TempDir dir;
    const auto data = dir.path() / L"data";
    std::filesystem::create_directories(data / L"rules.staging-99" / L"extract");
    dir.write("data/rules.staging-99/extract/a.srs", "x");
    // This leftover is a plain file, so the cleanup has to handle files as well as folders;
    // rules.other matches neither of the two name patterns and stays.
    dir.write("data/rules.old-7", "file");
    std::filesystem::create_directories(data / L"rules");
    dir.write("data/rules.other", "kept");
    InstallLogPlaces places;
    // The log goes beside the data folder, so it does not appear in the listing below.
    places.temp_dir = dir.path();
    auto log = InstallLog::open(places);
    remove_stale_rules(data, log);
    Names names;
    for (const auto& e : std::filesystem::directory_iterator(data))
        names.push_back(path_to_utf8(e.path().filename()));
    // directory_iterator gives entries in no particular order, so the names are sorted before
    // comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (Names{"rules", "rules.other"}));
    const std::string text = *zorl::base::read_file(log.path());
    // The newline in the searched text makes the path the end of its log line.
    EXPECT_NE(text.find(" install-rules stale_removed=" + path_to_utf8(data / L"rules.staging-99") +
                        "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find(" install-rules stale_removed=" + path_to_utf8(data / L"rules.old-7") + "\n"),
        std::string::npos)
        << text;
    // A data folder that cannot be listed ends it silently.
    remove_stale_rules(dir.path() / L"missing", log);
}

// A leftover is deleted through handles: a folder in it that is made to lead out of it while it
// is walked (a junction on Windows; here the outside folder is moved into its place) loses
// nothing of what lies outside, and the leftover is recorded as not deleted.
TEST(RulesStale, AFolderSwappedWhileALeftoverIsDeletedLosesNothingOutside) {
    zorl::test::TempDir dir;
    const auto data = dir.path() / L"data";
    std::filesystem::create_directories(data / L"rules.staging-99" / L"extract");
    dir.write("data/rules.staging-99/extract/a.srs", "x");
    std::filesystem::create_directories(dir.path() / L"outside");
    dir.write("outside/keep.txt", "keep");
    // Must exist before the cleanup starts, since it acts when the walk reaches the folder named
    // extract. That folder goes to away, and outside takes its place.
    zorl::test::SwapFolderDuringWalk swap(L"extract", dir.path() / L"away",
                                          dir.path() / L"outside");
    InstallLogPlaces places;
    places.temp_dir = dir.path();
    auto log = InstallLog::open(places);
    remove_stale_rules(data, log);
    // Without this check the test would also pass if the swap had not happened, and would then
    // prove nothing.
    ASSERT_TRUE(swap.swapped());
    // The outside folder now lies at the extract path, so this is where its file must still be
    // found. A lost file shows as "<missing>" in the failure text.
    EXPECT_EQ(zorl::base::read_file(data / L"rules.staging-99" / L"extract" / L"keep.txt")
                  .value_or("<missing>"),
              "keep");
    const std::string text = *zorl::base::read_file(log.path());
    // The search ends at error=, as the reason that follows is not fixed here.
    EXPECT_NE(text.find(" install-rules stale_failed=" + path_to_utf8(data / L"rules.staging-99") +
                        " error="),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace zorl_cli::install
