/*
 * Checks the file helpers against the real file system: whole-file replacement through a
 * temporary, reading, folder creation, tree removal and path conversion. Most tests share a
 * fixture that gives each its own folder, and after a replacement they list that folder, so a
 * leftover temporary shows up as an extra name. Two tests run readers and writers in threads and
 * judge every successful read by its whole content. The fixture itself uses the helpers under test
 * to set up files and clean up, so one broken helper can fail many tests.
 */
#include "base/file.hpp"
#include "base/win.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cwctype>
#include <set>
#include <thread>
#include <vector>

#include "base/random.hpp"

namespace zorl::base {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed with everything in it afterwards.
class FileTest : public ::testing::Test {
  protected:
    // The random number keeps runs apart. create_directory returns false for a folder that already
    // exists, so a name clash stops the test here instead of letting it work in, and later delete,
    // a folder it did not make.
    void SetUp() override {
        wchar_t tmp[MAX_PATH + 1];
        ASSERT_NE(::GetTempPathW(MAX_PATH + 1, tmp), 0u);
        dir_ = fs::path(tmp) / temp_file_name("zorl-file-test", "x", random_u64());
        ASSERT_TRUE(fs::create_directory(dir_));
    }
    // Runs after the test body's locals are gone, so handles a test held are closed by now. The
    // result is dropped: a failed cleanup does not fail the test.
    void TearDown() override { (void)zorl::base::remove_tree(dir_); }

    // The names in the test folder, sorted.
    std::vector<std::wstring> names() const {
        std::vector<std::wstring> out;
        for (const auto& e : fs::directory_iterator(dir_))
            out.push_back(e.path().filename().native());
        // Directory iteration promises no order, and the tests compare whole vectors.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Replaces content already at the path, but does not make a missing parent folder. A failed
    // ASSERT here leaves only this helper; the calling test runs on, marked as failed.
    void put(const fs::path& p, std::string_view bytes) {
        ASSERT_TRUE(
            replace_file(p, bytes, temp_file_name(p, "file", random_u64()), TempOpen::create_new));
    }

    fs::path dir_;
};

// The name is a dot, the target's file name, ".tmp-" and the number as 16 lower-case hex digits
// padded with zeros: 0xab ends in 00000000000000ab. The fallback appears only where the path has
// no file name, as with a drive root. The result is a bare name without the target's folder.
TEST(TempFileName, FormsTheNameFromTheTargetAndTheNumber) {
    struct Case {
        fs::path target;
        std::string_view fallback;
        std::uint64_t random;
        std::wstring expected;
    };
    const Case cases[] = {
        {L"C:\\data\\profiles.json", "file", 0xab, L".profiles.json.tmp-00000000000000ab"},
        {L"proxy-lease.json", "state", 0xffffffffffffffffull,
         L".proxy-lease.json.tmp-ffffffffffffffff"},
        {L"C:\\", "state", 0x0123456789abcdefull, L".state.tmp-0123456789abcdef"},
        {L"C:\\d\\配置.json", "file", 1, L".配置.json.tmp-0000000000000001"},
        // An unpaired surrogate cannot be text: it is replaced.
        {std::wstring(L"a\xD800.json"), "file", 2, L".a\xFFFD.json.tmp-0000000000000002"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(temp_file_name(c.target, c.fallback, c.random).native(), c.expected)
            << path_to_utf8(c.target);
}

TEST_F(FileTest, ReplaceWritesExactBytesAndLeavesOnlyTheTarget) {
    const fs::path target = dir_ / L"settings.json";
    // The explicit length of 7 keeps the zero byte, which would otherwise end the string after
    // "a". The line ending and the bytes that are not UTF-8 show that nothing is translated on the
    // way.
    std::string binary("a\0b\r\n\xff\xfe", 7);
    binary += std::string(200000, 'x');  // larger than one read buffer
    const std::string shorter = "{}";

    for (TempOpen mode : {TempOpen::create_new, TempOpen::create_or_truncate}) {
        // Contents run from longest to empty, 200007, 2 and 0 bytes, so from the second round on
        // each replacement has longer content to get rid of.
        for (const std::string& content : {binary, shorter, std::string()}) {
            auto r =
                replace_file(target, content, temp_file_name(target, "file", random_u64()), mode);
            ASSERT_TRUE(r) << r.error().describe();
            auto back = read_file(target);
            ASSERT_TRUE(back) << back.error().describe();
            EXPECT_EQ(*back, content);  // an old, longer content never shows through
            EXPECT_EQ(names(), std::vector<std::wstring>{L"settings.json"});
        }
    }
}

TEST_F(FileTest, TruncatingModeReusesALeftoverTemporary) {
    const fs::path target = dir_ / L"proxy-lease.json";
    const fs::path temp = temp_file_name(target, "state", 7);
    // The leftover holds 100 bytes and the new content 3. Without truncation the target would end
    // up as "new" followed by 97 old bytes.
    put(dir_ / temp, std::string(100, 'o'));

    ASSERT_TRUE(replace_file(target, "new", temp, TempOpen::create_or_truncate));
    EXPECT_EQ(read_file(target).value(), "new");
    EXPECT_EQ(names(), std::vector<std::wstring>{L"proxy-lease.json"});
}

// In this mode the temporary must be the call's own. When the name is taken, the call fails before
// touching the target, and its cleanup must not delete a file it did not create.
TEST_F(FileTest, NewModeRefusesAnExistingTemporaryAndLeavesItAlone) {
    const fs::path target = dir_ / L"profiles.json";
    put(target, "old");
    const fs::path temp = temp_file_name(target, "file", 9);
    put(dir_ / temp, "someone else's");

    auto r = replace_file(target, "new", temp, TempOpen::create_new);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, static_cast<DWORD>(ERROR_FILE_EXISTS));
    EXPECT_EQ(read_file(target).value(), "old");
    EXPECT_EQ(read_file(dir_ / temp).value(), "someone else's");
}

TEST_F(FileTest, FailuresKeepTheTargetAndLeaveNoTemporary) {
    // Target folder missing: nothing is created anywhere.
    {
        const fs::path target = dir_ / L"missing" / L"a.json";
        auto r = replace_file(target, "x", temp_file_name(target, "file", 1), TempOpen::create_new);
        ASSERT_FALSE(r);
        EXPECT_TRUE(is_not_found(r.error())) << r.error().describe();
        EXPECT_TRUE(names().empty());
    }
    // Target is a folder: the rename fails and the temporary goes.
    {
        const fs::path target = dir_ / L"folder";
        fs::create_directory(target);
        for (TempOpen mode : {TempOpen::create_new, TempOpen::create_or_truncate}) {
            auto r = replace_file(target, "x", temp_file_name(target, "file", 2), mode);
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().code, 0u);
            EXPECT_TRUE(fs::is_directory(target));
            EXPECT_EQ(names(), std::vector<std::wstring>{L"folder"});
        }
        // The next block expects locked.json to be the only name in the folder.
        fs::remove(target);
    }
    // Target held open without sharing: the rename fails, the old content stays.
    {
        const fs::path target = dir_ / L"locked.json";
        put(target, "old");
        // Share mode 0 refuses every other open, so it blocks reading as well as replacing. That
        // is why the handle is closed before the content is read back.
        FileHandle held(::CreateFileW(target.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(held.valid());
        auto r =
            replace_file(target, "new", temp_file_name(target, "file", 3), TempOpen::create_new);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().code, 0u);
        EXPECT_EQ(names(), std::vector<std::wstring>{L"locked.json"});
        held.reset();
        EXPECT_EQ(read_file(target).value(), "old");
    }
}

TEST_F(FileTest, ConcurrentWritersAndReadersSeeOnlyWholeContents) {
    const fs::path target = dir_ / L"profiles.json";
    std::vector<std::string> contents;
    // Each content is one letter repeated at its own length: 50000, 57000, 64000 and 71000 bytes.
    // A cut-off file or a mix of two writers therefore equals none of them.
    for (char c : std::string("abcd")) contents.push_back(std::string(50000 + (c - 'a') * 7000, c));
    put(target, contents[0]);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            auto r = read_file(target);
            // Only a read that succeeds with unknown content counts as torn. Failed reads are let
            // pass, as are the writers' failed replacements, because this test is about wholeness
            // and not about who wins.
            if (r && std::find(contents.begin(), contents.end(), *r) == contents.end()) ++torn;
        }
    });
    std::vector<std::thread> writers;
    for (const std::string& content : contents)
        writers.emplace_back([&target, &content] {
            for (int i = 0; i < 20; ++i)
                (void)replace_file(target, content, temp_file_name(target, "file", random_u64()),
                                   TempOpen::create_new);
        });
    for (auto& w : writers) w.join();
    // Set only after the writers are joined, so the reader keeps going for as long as any of them
    // writes.
    done = true;
    reader.join();

    EXPECT_EQ(torn.load(), 0);
    const std::string last = read_file(target).value();
    EXPECT_NE(std::find(contents.begin(), contents.end(), last), contents.end());
    EXPECT_EQ(names(), std::vector<std::wstring>{L"profiles.json"});
}

TEST_F(FileTest, ReadsInThisProcessNeverMakeAReplaceFail) {
    // Readers loop back to back (one spelling the path in capitals, one with forward
    // slashes); every replace must succeed at its first try and every read be whole.
    const fs::path target = dir_ / L"profiles.json";
    const std::string contents[] = {std::string(30000, 'a'), std::string(41000, 'b')};
    put(target, contents[0]);
    // File names compare without case and Windows takes either slash, so all three spellings reach
    // the same file. A replacement has to succeed whichever spelling is being read at that moment.
    std::wstring upper = target.native();
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    std::wstring slashes = target.native();
    std::replace(slashes.begin(), slashes.end(), L'\\', L'/');
    const fs::path spellings[] = {target, fs::path(upper), fs::path(slashes)};

    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (const fs::path& path : spellings)
        readers.emplace_back([&, path] {
            while (!done) {
                auto r = read_file(path);
                // Stricter than the test before: here a read that fails is as bad as one with
                // wrong content.
                if (!r || (*r != contents[0] && *r != contents[1])) ++bad_reads;
                ++reads;
            }
        });
    int replaces = 0;
    std::vector<std::string> failures;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
        // The count goes up first, so the first replacement writes contents[1] over the
        // contents[0] put there above. From then on the two alternate, and each replacement
        // changes both bytes and length.
        auto r = replace_file(target, contents[++replaces % 2],
                              temp_file_name(target, "file", random_u64()), TempOpen::create_new);
        // Five descriptions are enough to explain a failure; the comparison with an empty list
        // below prints them.
        if (!r && failures.size() < 5) failures.push_back(r.error().describe());
    }
    done = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(bad_reads.load(), 0);
    // Without these two lower bounds the test would also pass if the loops had hardly run.
    EXPECT_GT(replaces, 5);
    EXPECT_GT(reads.load(), 5);
    EXPECT_EQ(names(), std::vector<std::wstring>{L"profiles.json"});
}

// A missing file and a missing parent folder are different system errors, and is_not_found must
// accept both. A folder in the file's place is there but unreadable, so it must not count as
// missing.
TEST_F(FileTest, ReadFileReportsWhatIsMissing) {
    auto missing = read_file(dir_ / L"nothing.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));

    auto missing_dir = read_file(dir_ / L"no" / L"nothing.json");
    ASSERT_FALSE(missing_dir);
    EXPECT_TRUE(is_not_found(missing_dir.error()));

    auto folder = read_file(dir_);
    ASSERT_FALSE(folder);
    EXPECT_FALSE(is_not_found(folder.error()));
}

TEST_F(FileTest, CreateFoldersMakesEveryMissingParentAndRefusesAFileInTheWay) {
    const fs::path deep = dir_ / L"数据" / "a" / "b";
    ASSERT_TRUE(create_folders(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(create_folders(deep));  // already there
    // An empty path counts as success, with nothing to create.
    EXPECT_TRUE(create_folders(fs::path()));

    put(dir_ / "file", "x");
    const auto blocked = create_folders(dir_ / "file");
    ASSERT_FALSE(blocked);
    // An existing folder is fine but an existing file is an error, so the code alone is not enough
    // to tell the two apart. For a path below a file only the failure is fixed, not its code.
    EXPECT_EQ(blocked.error().code, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    const auto below_file = create_folders(dir_ / "file" / "sub");
    ASSERT_FALSE(below_file);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "file"));
}

TEST_F(FileTest, RemoveTreeDeletesEverythingOnceAndReportsWhatItCannot) {
    const fs::path root = dir_ / L"树";
    ASSERT_TRUE(create_folders(root / "a" / "b"));
    put(root / "top.txt", "1");
    put(root / "a" / "b" / "deep.txt", "2");
    put(root / "a" / "ro.txt", "3");
    // Windows refuses a plain delete of a read-only file, so the removal has to deal with the flag
    // itself.
    ASSERT_TRUE(::SetFileAttributesW((root / "a" / "ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(remove_tree(root));
    EXPECT_FALSE(fs::exists(root));
    // A root that does not exist is success, so callers can repeat a removal.
    EXPECT_TRUE(remove_tree(root));  // gone already
    put(dir_ / "single", "x");
    EXPECT_TRUE(remove_tree(dir_ / "single"));
    EXPECT_FALSE(fs::exists(dir_ / "single"));

    // A file held open without delete sharing stops the removal with its error, at once.
    ASSERT_TRUE(create_folders(root));
    put(root / "held.log", "x");
    FileHandle held(::CreateFileW((root / "held.log").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    const auto blocked = remove_tree(root);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().code, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    held.reset();
    // The same call works once the handle is closed: a removal that stopped partway can simply be
    // run again.
    EXPECT_TRUE(remove_tree(root));
    EXPECT_FALSE(fs::exists(root));
}

TEST(Paths, Utf8RoundTripAndExecutable) {
    const std::string text = "C:\\数据\\zorl-cli\\profiles.json";
    EXPECT_EQ(path_from_utf8(text).native(), L"C:\\数据\\zorl-cli\\profiles.json");
    EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);

    auto exe = current_exe_path();
    ASSERT_TRUE(exe) << exe.error().describe();
    EXPECT_TRUE(exe->is_absolute());
    // Tied to the name of the test program: building these tests under another name fails here.
    EXPECT_EQ(exe->filename().native(), L"base_tests.exe");
    EXPECT_TRUE(fs::exists(*exe));
}

}  // namespace
}  // namespace zorl::base
