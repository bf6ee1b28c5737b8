/*
 * Runs the profile store against real folders on Windows and checks both what its calls return and
 * what they leave on disk. The state under test is an index, profiles.json, plus one folder per
 * profile under profiles. Fixture tests get a fresh store from SetUp, change it through store
 * calls or by writing bytes straight to disk, then read it back through the store, as raw text and
 * as a list of file names. The exact name lists matter, because a leftover temporary file would
 * show up there. Later tests hold files open or run several threads to exercise failing and
 * overlapping saves.
 */
#include "src/profiles/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/file.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_cli::store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zorl::base::read_file;
using zorl::test::TempDir;

// Writes `bytes` to `path` directly (fixtures and hand-edited files).
void put_file(const fs::path& path, std::string_view bytes) {
    // Makes the parent first, so a fixture can be placed in a profile folder that no store call
    // has created yet.
    fs::create_directories(path.parent_path());
    // A failed ASSERT returns from this helper only: the calling test is marked failed but keeps
    // running.
    ASSERT_TRUE(zorl::base::replace_file(path, bytes, L"fixture.tmp",
                                         zorl::base::TempOpen::create_or_truncate));
}

// Lists one level, files and folders alike. Directory iteration has no fixed order, so the names
// are sorted to allow comparison with a literal list.
std::vector<std::wstring> names_in(const fs::path& dir) {
    std::vector<std::wstring> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().native());
    std::sort(names.begin(), names.end());
    return names;
}

// A file opened without any sharing: others can neither read, replace nor delete it.
class HeldFile {
  public:
    // The share mode of 0 is what makes other opens fail. A failed open does not throw; it leaves
    // an invalid handle, so tests must check valid() before relying on the lock.
    explicit HeldFile(const fs::path& path)
        : handle_(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    // Closing ends the lock, so the scope of the object decides how long the file stays held.
    ~HeldFile() {
        if (valid()) ::CloseHandle(handle_);
    }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_;
};

// Builds a record whose fields follow from the two arguments, so two calls with the same arguments
// compare equal and can serve as the expected value. created_at also fills last_synced_at;
// connection settings and the current node keep the defaults of Profile.
Profile profile(std::string id, std::int64_t created_at,
                ProfileSource source = SubscriptionSource{"sub.example.com"}) {
    Profile p;
    p.id = std::move(id);
    p.name = "配置 " + p.id;
    p.source = std::move(source);
    p.node_count = 3;
    p.sync_state = SyncState::ok;
    p.last_synced_at = created_at;
    p.created_at = created_at;
    p.kernel_check = KernelCheck::passed;
    return p;
}

// Keeps the order of the index and any repeated identifiers, since tests check both.
std::vector<std::string> ids_of(const ProfilesFile& index) {
    std::vector<std::string> ids;
    for (const auto& p : index.profiles) ids.push_back(p.id);
    return ids;
}

// Joins the four parts of an error so that one comparison covers them all. An empty part stays
// visible as a gap: a code and message without reason or hint end in " |  | ".
std::string show(const AppError& e) {
    return std::string(e.code()) + " | " + e.message() + " | " + e.reason() + " | " + e.hint();
}

// Gives each test its own folder and an open store in it. The store lives in a "data" subfolder
// that does not exist beforehand, so open has to create it. The accessors dereference the optional
// and therefore need SetUp to have succeeded; GoogleTest skips the test body when SetUp fails
// fatally.
class ProfileStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = ProfileStore::open(dir_.path() / L"data");
        ASSERT_TRUE(opened) << show(opened.error());
        store_.emplace(std::move(*opened));
    }
    const ProfileStore& store() const { return *store_; }
    fs::path root() const { return store_->root(); }
    fs::path index() const { return store_->index_path(); }
    // Returns the raw bytes, for checks on formatting or on a file staying untouched. value()
    // throws if the index cannot be read, which fails the test.
    std::string index_text() const { return read_file(index()).value(); }
    // A failed load is recorded as a non-fatal failure and replaced by an empty index, so the
    // caller can go on without touching a missing value.
    ProfilesFile load() const {
        auto loaded = load_index(store());
        EXPECT_TRUE(loaded) << show(loaded.error());
        return loaded.value_or(ProfilesFile{});
    }

    // Declared before the store, so it is destroyed after it.
    TempDir dir_;
    std::optional<ProfileStore> store_;
};

// ---------------------------------------------------------------- construction and index

TEST(ProfileStoreOpen, CreatesTheFolderAndItsProfilesFolderAndFailsOnAFile) {
    TempDir dir;
    // Neither level exists yet and the last one has a non-ASCII name, so open must create nested
    // folders from a wide path.
    const fs::path root = dir.path() / L"a" / L"数据";
    ASSERT_TRUE(ProfileStore::open(root));
    EXPECT_TRUE(fs::is_directory(root / L"profiles"));
    ASSERT_TRUE(ProfileStore::open(root));  // existing folders are fine

    // A plain file occupies the path where the folder should go, so creating the folder fails with
    // ERROR_ALREADY_EXISTS.
    put_file(dir.path() / L"file", "x");
    auto failed = ProfileStore::open(dir.path() / L"file");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), codes::internal);
    // The system's own text for the failure, in UTF-8.
    EXPECT_EQ(failed.error().message(),
              "读写本地文件失败：" + zorl::base::system_message(ERROR_ALREADY_EXISTS))
        << show(failed.error());
}

TEST_F(ProfileStoreTest, ReadingWithoutAnIndexGivesNothingAndWritesNothing) {
    // A missing index is not an error: the calls succeed and hold an empty optional.
    EXPECT_EQ(get(store(), "p1").value(), std::nullopt);
    EXPECT_EQ(active_id(store()).value(), std::nullopt);
    // Loading stands in version 1, no active profile and an empty list for the missing file.
    EXPECT_EQ(load(), (ProfilesFile{1, std::nullopt, {}}));
    // The profiles folder comes from open in SetUp; the absence of profiles.json shows that the
    // three reads saved nothing.
    EXPECT_EQ(names_in(root()), std::vector<std::wstring>{L"profiles"});
    EXPECT_TRUE(fs::is_empty(root() / L"profiles"));
}

TEST_F(ProfileStoreTest, FirstPutWritesTheIndexAndBecomesActive) {
    // Uses a file source and empties the optional fields, so that the text below shows how absent
    // values are written.
    Profile p = profile("p1", 1700000000000, FileSource{"profiles/p1/profile.json", "a.json"});
    p.sync_state = SyncState::never;
    p.last_synced_at.reset();
    p.kernel_check = KernelCheck::unavailable;
    ASSERT_TRUE(put(store(), p));
    // Comparing the whole text pins the stored format: member order, two-space indentation, null
    // for absent values, Chinese text left unescaped and no newline at the end.
    EXPECT_EQ(index_text(),
              "{\n"
              "  \"version\": 1,\n"
              "  \"active_id\": \"p1\",\n"
              "  \"profiles\": [\n"
              "    {\n"
              "      \"id\": \"p1\",\n"
              "      \"name\": \"配置 p1\",\n"
              "      \"source\": {\n"
              "        \"kind\": \"file\",\n"
              "        \"path\": \"profiles/p1/profile.json\",\n"
              "        \"name\": \"a.json\"\n"
              "      },\n"
              "      \"node_count\": 3,\n"
              "      \"last_synced_at\": null,\n"
              "      \"sync_state\": \"never\",\n"
              "      \"sync_error\": null,\n"
              "      \"created_at\": 1700000000000,\n"
              "      \"kernel_check\": \"unavailable\",\n"
              "      \"connect_mode\": \"tun\",\n"
              "      \"traffic_scope\": \"smart\",\n"
              "      \"current_node\": null\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_EQ(get(store(), "p1").value(), p);
    EXPECT_EQ(names_in(root()), (std::vector<std::wstring>{L"profiles", L"profiles.json"}));
}

TEST_F(ProfileStoreTest, PutAppendsNewProfilesAndReplacesInPlace) {
    ASSERT_TRUE(put(store(), profile("p1", 1)));
    ASSERT_TRUE(put(store(), profile("p2", 2)));
    ASSERT_TRUE(put(store(), profile("p3", 3)));
    EXPECT_EQ(ids_of(load()), (std::vector<std::string>{"p1", "p2", "p3"}));
    // Only the first put made its profile active; the two later ones left the choice alone.
    EXPECT_EQ(active_id(store()).value(), "p1");

    // Same identifier, different content: the record must be replaced at position 1 instead of
    // being appended as a fourth entry.
    Profile changed = profile("p2", 2);
    changed.name = "改名";
    changed.connect_mode = ConnectMode::system_proxy;
    ASSERT_TRUE(put(store(), changed));
    const ProfilesFile after = load();
    EXPECT_EQ(ids_of(after), (std::vector<std::string>{"p1", "p2", "p3"}));
    EXPECT_EQ(after.profiles[1], changed);
    EXPECT_EQ(after.active_id, "p1");
}

// Activation on put depends on active_id being null in the file, not on the index being absent:
// here the file exists and is also missing its version.
TEST_F(ProfileStoreTest, PutMakesAProfileActiveWhenTheActiveOneIsNull) {
    put_file(index(), R"({"active_id": null, "profiles": []})");
    ASSERT_TRUE(put(store(), profile("later", 5)));
    EXPECT_EQ(active_id(store()).value(), "later");
}

TEST_F(ProfileStoreTest, SetActiveSelectsAKnownProfileAndRefusesAnUnknownOne) {
    ASSERT_TRUE(put(store(), profile("p1", 1)));
    ASSERT_TRUE(put(store(), profile("p2", 2)));
    ASSERT_TRUE(set_active(store(), "p2"));
    EXPECT_EQ(active_id(store()).value(), "p2");
    ASSERT_TRUE(set_active(store(), "p2"));  // already active: fine

    // Raw text taken before the refused calls, to show afterwards that none of them changed the
    // index.
    const std::string before = index_text();
    // Identifiers match exactly: a different case, an empty string and a trailing space are each
    // as unknown as "p3".
    for (std::string_view id : {"p3", "P2", "", "p2 "}) {
        auto r = set_active(store(), id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(show(r.error()), "NOT_FOUND | 这套配置已经不存在了 |  | 刷新列表后重新选择。");
    }
    EXPECT_EQ(index_text(), before);
}

// active_id returns what the index holds without looking it up in the list, so a caller may get an
// identifier for which get finds nothing. A version other than 1 loads as well.
TEST_F(ProfileStoreTest, ActiveIdIsReportedEvenWhenNoSuchProfileExists) {
    put_file(index(), R"({"version": 3, "active_id": "gone", "profiles": []})");
    EXPECT_EQ(active_id(store()).value(), "gone");
    EXPECT_EQ(get(store(), "gone").value(), std::nullopt);
}

TEST_F(ProfileStoreTest, RemoveDeletesTheFolderAndPicksTheNewestAsActive) {
    // p1 is put first and so becomes active. p2 and p3 share the creation time 9, which sets up a
    // tie when p1 is removed.
    for (auto [id, created] : {std::pair{"p1", 5}, {"p2", 9}, {"p3", 9}}) {
        ASSERT_TRUE(put(store(), profile(id, created)));
        ASSERT_TRUE(write_config(store(), id, "{}"));
        ASSERT_TRUE(write_source_hash(store(), id, "abc"));
    }
    // Nested content that the store did not create: removing the profile must delete its folder
    // recursively.
    ASSERT_TRUE(fs::create_directories(root() / L"profiles" / L"p1" / L"sub" / L"deeper"));
    put_file(root() / L"profiles" / L"p1" / L"sub" / L"deeper" / L"x.txt", "x");

    ASSERT_TRUE(remove(store(), "p1"));
    EXPECT_EQ(ids_of(load()), (std::vector<std::string>{"p2", "p3"}));
    // Two share the greatest created_at: the later one in the list wins.
    EXPECT_EQ(active_id(store()).value(), "p3");
    EXPECT_EQ(names_in(root() / L"profiles"), (std::vector<std::wstring>{L"p2", L"p3"}));

    // Removing a profile that is not active leaves the active one.
    ASSERT_TRUE(remove(store(), "p2"));
    EXPECT_EQ(active_id(store()).value(), "p3");

    ASSERT_TRUE(remove(store(), "p3"));
    // With nobody left to promote, active_id goes back to null. The index file itself stays,
    // holding an empty list.
    EXPECT_EQ(load(), (ProfilesFile{1, std::nullopt, {}}));
    EXPECT_TRUE(fs::is_empty(root() / L"profiles"));
    EXPECT_EQ(names_in(root()), (std::vector<std::wstring>{L"profiles", L"profiles.json"}));
}

TEST_F(ProfileStoreTest, RemovingTheActiveProfileActivatesTheOneCreatedLast) {
    // Distinct times, and the newest neither first nor last in the list, so that neither
    // list order nor the oldest time can stand in for the newest.
    const struct {
        // Profiles put after "a", in list order. The second case uses millisecond times that do
        // not fit in 32 bits and differ by one, so the comparison needs the full 64-bit value.
        std::vector<std::pair<const char*, std::int64_t>> rest;
        const char* newest;
    } cases[] = {
        {{{"b", 30}, {"c", 50}, {"d", 20}}, "c"},
        {{{"b", 1700000000002}, {"c", 1700000000003}, {"d", 1700000000001}}, "c"},
        {{{"b", 10}, {"c", 90}, {"d", 40}, {"e", 5}}, "c"},
        {{{"b", 5}, {"c", 7}, {"d", 6}}, "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.newest);
        ASSERT_TRUE(put(store(), profile("a", 60)));  // the first one put is active
        for (const auto& [id, created] : c.rest) ASSERT_TRUE(put(store(), profile(id, created)));
        // Guards the setup: if "a" were not active, removing it would not trigger the choice of a
        // successor.
        ASSERT_EQ(active_id(store()).value(), "a");

        ASSERT_TRUE(remove(store(), "a"));
        EXPECT_EQ(active_id(store()).value(), c.newest);

        // Empties the index again. The next round depends on it, because "a" becomes active on put
        // only while active_id is null.
        for (const auto& [id, created] : c.rest) ASSERT_TRUE(remove(store(), id));
        ASSERT_EQ(load(), (ProfilesFile{1, std::nullopt, {}}));
    }
}

TEST_F(ProfileStoreTest, RemoveDropsDuplicatesAndStillSavesForAnUnknownId) {
    namespace j = zorl::base::json;
    // Written by hand, since put replaces a record with the same identifier and so would not
    // produce two entries named "a".
    put_file(index(), R"({"version": 2, "active_id": "b", "extra": true, "profiles": [)" +
                          j::to_text(profile("a", 1)) + "," + j::to_text(profile("b", 2)) + "," +
                          j::to_text(profile("a", 3)) + "]}");
    // Removing an identifier that is not listed succeeds and still rewrites the index, which the
    // change of form below makes visible.
    ASSERT_TRUE(remove(store(), "unknown"));
    // Saved back in the store's own form (the unknown member is gone, the version kept).
    EXPECT_TRUE(index_text().starts_with("{\n  \"version\": 2,\n  \"active_id\": \"b\",\n"));
    EXPECT_EQ(ids_of(load()), (std::vector<std::string>{"a", "b", "a"}));

    // One call drops both entries named "a", the first and the third, and leaves the active "b" as
    // it is.
    ASSERT_TRUE(remove(store(), "a"));
    EXPECT_EQ(ids_of(load()), (std::vector<std::string>{"b"}));
    EXPECT_EQ(load().active_id, "b");
}

TEST_F(ProfileStoreTest, RemoveOfAMalformedIdSavesButTouchesNoPath) {
    // A hand-edited index may hold an identifier that must never become a path.
    Profile evil = profile("..", 1);
    // The malformed identifier is listed and active, so remove has an entry to take out before it
    // comes to the folder.
    put_file(index(),
             R"({"active_id": "..", "profiles": [)" + zorl::base::json::to_text(evil) + "]}");
    // "profiles/.." leads back to the root, so this file would disappear if the identifier were
    // used as a folder name.
    put_file(root() / L"keep.txt", "keep");

    // The call reports an error although it has changed the index: the entry is dropped and saved
    // first, and the identifier is refused only when the folder path is needed. The error
    // therefore does not mean that nothing happened.
    auto r = remove(store(), "..");
    ASSERT_FALSE(r);
    EXPECT_EQ(show(r.error()), "INVALID_ARGUMENT | 配置标识不合法 |  | ");
    EXPECT_EQ(load(), (ProfilesFile{1, std::nullopt, {}}));
    EXPECT_EQ(read_file(root() / L"keep.txt").value(), "keep");
    EXPECT_TRUE(fs::is_directory(root() / L"profiles"));
}

TEST_F(ProfileStoreTest, MarkKernelPassedChangesOnlyAnUnavailableCheck) {
    Profile p = profile("p1", 1);
    p.kernel_check = KernelCheck::unavailable;
    ASSERT_TRUE(put(store(), p));
    ASSERT_TRUE(put(store(), profile("p2", 2)));

    // An unknown identifier is an ordinary outcome here, not an error as it is for set_active.
    EXPECT_EQ(mark_kernel_passed(store(), "nobody").value(), MarkOutcome::not_found);
    EXPECT_EQ(mark_kernel_passed(store(), "p1").value(), MarkOutcome::changed);
    EXPECT_EQ(get(store(), "p1").value()->kernel_check, KernelCheck::passed);

    // Already passed: the file is not rewritten (a hand-written compact form survives).
    const std::string compact = zorl::base::json::to_text(load());
    put_file(index(), compact);
    EXPECT_EQ(mark_kernel_passed(store(), "p1").value(), MarkOutcome::unchanged);
    // p2 was stored as passed from the start, so it gets the same outcome as p1, which was marked
    // earlier.
    EXPECT_EQ(mark_kernel_passed(store(), "p2").value(), MarkOutcome::unchanged);
    EXPECT_EQ(index_text(), compact);
}

TEST_F(ProfileStoreTest, UpdateChangesOneProfileInPlace) {
    ASSERT_TRUE(put(store(), profile("p1", 1)));
    ASSERT_TRUE(put(store(), profile("p2", 2)));

    // A rename: one field, the rest of the record as stored.
    auto renamed = update(store(), "p2", [](Profile& p) {
        p.name = "新名字 \"引号\"\n第二行";
        return true;
    });
    ASSERT_TRUE(renamed) << show(renamed.error());
    Profile expected = profile("p2", 2);
    expected.name = "新名字 \"引号\"\n第二行";
    EXPECT_EQ(renamed->value(), expected);
    EXPECT_EQ(get(store(), "p2").value(), expected);
    // Looks at the raw file: the quotes and the line break are escaped inside the JSON string,
    // while the Chinese characters are written as they are.
    EXPECT_NE(index_text().find(R"("name": "新名字 \"引号\"\n第二行")"), std::string::npos);
    EXPECT_EQ(ids_of(load()), (std::vector<std::string>{"p1", "p2"}));

    // The identifier stays what it was.
    ASSERT_TRUE(update(store(), "p1", [](Profile& p) {
        p.id = "other";
        p.traffic_scope = TrafficScope::global;
        return true;
    }));
    EXPECT_EQ(ids_of(load()), (std::vector<std::string>{"p1", "p2"}));
    EXPECT_EQ(get(store(), "p1").value()->traffic_scope, TrafficScope::global);

    // Unknown: none, nothing written. No change reported: nothing written.
    const std::string compact = zorl::base::json::to_text(load());
    put_file(index(), compact);
    bool called = false;
    // The callback would set the flag and ask for a save; neither may happen, because it is not
    // called when no profile matches.
    auto missing = update(store(), "p9", [&](Profile&) { return called = true; });
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
    EXPECT_FALSE(called);
    // Returning false skips the save but still hands back the profile, which differs from the
    // empty result for an unknown identifier.
    auto same = update(store(), "p1", [](Profile&) { return false; });
    ASSERT_TRUE(same);
    EXPECT_EQ((*same)->id, "p1");
    EXPECT_EQ(index_text(), compact);
}

// Each update has to read, change and save the index as one step under the shared lock. If two of
// them overlapped, the later save would write back an old value of the field the other had just
// changed.
TEST_F(ProfileStoreTest, ConcurrentChangesOfDifferentFieldsAreAllKept) {
    ASSERT_TRUE(put(store(), profile("p1", 1)));
    constexpr int rounds = 25;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    // Called from four threads at once, hence the atomic counter. It accepts results of different
    // types because it tests only for success.
    const auto count = [&](const auto& result) {
        if (!result) ++failures;
    };

    // Two callers change different fields of the same profile; a third adds profiles; a
    // reader keeps loading the index without the lock all the while.
    std::thread names([&] {
        for (int i = 0; i < rounds; ++i)
            count(update(store(), "p1", [i](Profile& p) {
                p.name = "name-" + std::to_string(i);
                return true;
            }));
    });
    // A copy of the store shares its lock.
    const ProfileStore copy = store();
    std::thread nodes([&] {
        for (int i = 0; i < rounds; ++i)
            count(update(copy, "p1", [i](Profile& p) {
                p.current_node = "node-" + std::to_string(i);
                return true;
            }));
    });
    std::thread adds([&] {
        for (int i = 0; i < rounds; ++i) count(put(store(), profile("n" + std::to_string(i), i)));
    });
    std::thread reader([&] {
        while (!done) {
            count(load_index(store()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    names.join();
    nodes.join();
    adds.join();
    // Set after the three writers have finished, so the reader overlaps them throughout, and
    // before its join, which would otherwise wait forever.
    done = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    // The first value() unwraps the call's result, the second the optional profile.
    const auto p1 = get(store(), "p1").value().value();
    // With 25 rounds the last values are "name-24" and "node-24". Both must be present in the same
    // record.
    EXPECT_EQ(p1.name, "name-" + std::to_string(rounds - 1));
    EXPECT_EQ(p1.current_node, "node-" + std::to_string(rounds - 1));
    // p1 plus n0 to n24 makes 26 profiles; a lost put would leave fewer.
    EXPECT_EQ(load().profiles.size(), static_cast<std::size_t>(rounds + 1));
    EXPECT_EQ(names_in(root()), (std::vector<std::wstring>{L"profiles", L"profiles.json"}));
}

// ---------------------------------------------------------------- damaged index

TEST_F(ProfileStoreTest, LenientShapesOfTheIndexLoad) {
    put_file(index(), "{}");
    EXPECT_EQ(load(), (ProfilesFile{1, std::nullopt, {}}));

    // No version, an unknown member: loads; saved back with version 1 and without it.
    put_file(index(), R"( {"profiles": [], "active_id": "x", "future": {"a": [1]}} )");
    // The active identifier is kept although the list is empty.
    EXPECT_EQ(load(), (ProfilesFile{1, std::string("x"), {}}));
    // p1 does not become active here: active_id already holds "x", and put fills in only a null
    // one, even when no such profile exists.
    ASSERT_TRUE(put(store(), profile("p1", 1)));
    EXPECT_TRUE(index_text().starts_with("{\n  \"version\": 1,\n  \"active_id\": \"x\",\n"));
    EXPECT_EQ(index_text().find("future"), std::string::npos);
}

TEST_F(ProfileStoreTest, ADamagedIndexFailsEveryOperationAndIsLeftAlone) {
    const std::string good = zorl::base::json::to_text(profile("p1", 1));
    std::string no_created = good;
    // Cuts the member out of the compact text, including its trailing comma, so the result is
    // still valid JSON and fails only for the missing field.
    no_created.replace(no_created.find("\"created_at\""), std::string("\"created_at\":1,").size(),
                       "");
    struct Case {
        std::string content;
        std::string text;  // what follows "配置清单读不出来："
    };
    // Columns count from 1 and point at the last byte read. In the duplicate case the second
    // "profiles" key ends at column 27. In the missing-field case the 14 bytes of {"profiles": [
    // are followed by the good record, a comma and the bad record, so the error sits on the bad
    // record's closing brace. The sizes are in bytes, which matters because the names contain
    // Chinese text.
    const std::vector<Case> cases{
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"profiles": [], "profiles": []})", "duplicate field `profiles` at line 1 column 27"},
        {R"({"version": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        {R"({"profiles": [)" + good + "," + no_created + "]}",
         "missing field `created_at` at line 1 column " +
             std::to_string(14 + good.size() + 1 + no_created.size())},
        {R"({"profiles": []} x)", "trailing characters at line 1 column 18"},
        {R"({"active_id": 5})", "invalid type: integer `5`, expected a string at line 1 column 15"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        put_file(index(), c.content);
        const std::string expected = "INTERNAL | 配置清单读不出来：" + c.text +
                                     " |  | 重试一次；仍然失败就检查应用数据目录。";
        auto loaded = load_index(store());
        ASSERT_FALSE(loaded);
        EXPECT_EQ(show(loaded.error()), expected);

        // Reads and changes report the same error as load_index, so a caller sees one message
        // whichever operation met the damaged file.
        EXPECT_EQ(show(get(store(), "p1").error()), expected);
        EXPECT_EQ(show(active_id(store()).error()), expected);
        EXPECT_EQ(show(put(store(), profile("p2", 2)).error()), expected);
        EXPECT_EQ(show(remove(store(), "p1").error()), expected);
        EXPECT_EQ(show(set_active(store(), "p1").error()), expected);
        EXPECT_EQ(show(mark_kernel_passed(store(), "p1").error()), expected);
        EXPECT_EQ(show(update(store(), "p1", [](Profile&) { return true; }).error()), expected);
        // The changing calls must stop at the failed load. Saving an empty or partial index
        // instead would wipe out content that could still be repaired by hand.
        EXPECT_EQ(index_text(), c.content);
    }
}

TEST_F(ProfileStoreTest, SavesSucceedWhileOtherThreadsKeepReadingTheIndex) {
    // The page, the refresh schedule and the commands read the index back to back while
    // saves go on: no save may fail because of a reader, and every read is a whole index.
    ASSERT_TRUE(put(store(), profile("seed", 1)));
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::array<std::atomic<int>, 2> saves{};
    std::mutex failures_lock;
    std::vector<std::string> failures;
    // Collects messages from several threads under a mutex and keeps the first ten, so a
    // systematic failure does not flood the output.
    const auto failed = [&](std::string what) {
        std::lock_guard guard(failures_lock);
        if (failures.size() < 10) failures.push_back(std::move(what));
    };

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done) {
                auto index = load_index(store());
                if (!index)
                    failed("read: " + show(index.error()));
                else if (index->profiles.empty() || index->profiles.front().id != "seed")
                    failed("read: an index without the first profile");
                ++reads;
            }
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
                // The number wraps after 20, so a writer first appends w0-0 to w0-19 and then
                // keeps replacing those records, which bounds the size of the index.
                const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i % 20);
                if (auto r = put(store(), profile(id, i)); !r) failed("save: " + show(r.error()));
                ++saves[w];
            }
        });
    // Writers stop by the clock and are joined first; only then are the readers told to stop, so
    // saves have readers beside them until the end.
    for (auto& t : writers) t.join();
    done = true;
    for (auto& t : readers) t.join();

    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_GT(saves[0] + saves[1], 10);
    EXPECT_GT(reads.load(), 10);
    // Each writer cycles through 20 identifiers of its own.
    EXPECT_EQ(load().profiles.size(), static_cast<std::size_t>(1 + std::min(saves[0].load(), 20) +
                                                               std::min(saves[1].load(), 20)));
    EXPECT_EQ(names_in(root()), (std::vector<std::wstring>{L"profiles", L"profiles.json"}));
}

TEST_F(ProfileStoreTest, AnUnreadableIndexReportsTheSystemError) {
    ASSERT_TRUE(put(store(), profile("p1", 1)));
    // Sharing nothing makes the store's own open fail, so the index exists but cannot be read.
    // That must be an error, unlike a missing index, which loads as empty.
    HeldFile held(index());
    ASSERT_TRUE(held.valid());
    auto loaded = load_index(store());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code(), codes::internal);
    EXPECT_TRUE(loaded.error().message().starts_with("配置清单读不出来：")) << show(loaded.error());
    // 32 is the Windows sharing violation, the code expected when a file is held this way.
    EXPECT_NE(loaded.error().message().find("(os error 32)"), std::string::npos)
        << show(loaded.error());
    EXPECT_EQ(loaded.error().hint(), "重试一次；仍然失败就检查应用数据目录。");
}

// ---------------------------------------------------------------- atomic writes

TEST_F(ProfileStoreTest, AFailedSaveKeepsTheOldFilesAndLeavesNoTemporary) {
    ASSERT_TRUE(put(store(), profile("p1", 1)));
    ASSERT_TRUE(write_config(store(), "p1", "old config"));
    const std::string before = index_text();

    // A reader that shares nothing makes the rename over the target fail.
    {
        const fs::path config = root() / L"profiles" / L"p1" / L"profile.json";
        HeldFile held(config);
        ASSERT_TRUE(held.valid());
        auto r = write_config(store(), "p1", "new config");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("读写本地文件失败：")) << show(r.error());
        // Checked while the file is still held: the failed write has already removed its temporary
        // file.
        EXPECT_EQ(names_in(config.parent_path()), std::vector<std::wstring>{L"profile.json"});
    }
    EXPECT_EQ(read_config(store(), "p1").value(), "old config");

    // The same for the index: put, update, set_active and remove all fail on the save.
    {
        // Loading must still work while the save fails: hold a handle that lets readers in
        // but refuses the replace.
        HANDLE h = ::CreateFileW(index().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Returns nothing because ASSERT_FALSE needs a void function. On an unexpected success it
        // leaves only this lambda, and the remaining calls still run.
        const auto check = [&](const std::expected<void, AppError>& r) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code(), codes::internal);
            EXPECT_TRUE(r.error().message().starts_with("读写本地文件失败：")) << show(r.error());
        };
        check(put(store(), profile("p2", 2)));
        // p1 is already active, yet the call fails on the save: set_active writes the index even
        // when the choice does not change.
        check(set_active(store(), "p1"));
        check(remove(store(), "p1"));
        // Checked on its own because update returns a profile on success and so does not fit the
        // parameter type of check.
        EXPECT_FALSE(update(store(), "p1", [](Profile& p) {
            p.name = "x";
            return true;
        }));
        ::CloseHandle(h);
    }
    EXPECT_EQ(index_text(), before);
    EXPECT_EQ(names_in(root()), (std::vector<std::wstring>{L"profiles", L"profiles.json"}));
    // The failed remove saved nothing, so the folder is still there.
    EXPECT_EQ(read_config(store(), "p1").value(), "old config");
}

TEST(StoreWriteAtomic, ReplacesWholeAndFailsCleanlyOnAFolder) {
    TempDir dir;
    const auto target = dir.path() / L"profiles.json";
    ASSERT_TRUE(write_atomic(target, "first, longer content"));
    // Shorter than the first content, so bytes left over from the old file would show in the
    // comparison.
    ASSERT_TRUE(write_atomic(target, "second"));
    EXPECT_EQ(read_file(target).value(), "second");

    const auto folder = dir.path() / L"folder";
    fs::create_directory(folder);
    // Two targets that cannot be written: an existing folder, and a file whose parent does not
    // exist. The parent is not created, and the final listing shows no temporary file from either
    // attempt.
    EXPECT_FALSE(write_atomic(folder, "x"));
    EXPECT_FALSE(write_atomic(dir.path() / L"missing" / L"a.json", "x"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::wstring>{L"folder", L"profiles.json"}));
}

TEST(StoreWriteAtomic, WaitsOutAReaderThatHasTheTargetOpen) {
    TempDir dir;
    const auto target = dir.path() / L"profiles.json";
    ASSERT_TRUE(write_atomic(target, "old"));
    // A reader as the store's own reads open it: sharing everything, for a short moment.
    HANDLE reader = ::CreateFileW(target.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // Closes the handle from another thread after about 30 ms, while the write below may already
    // be under way. The write has to succeed even if it starts with the reader still there.
    std::thread closer([reader] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ::CloseHandle(reader);
    });
    const auto written = write_atomic(target, "new");
    // Joined before the assertion, because a failed ASSERT would leave the function with a
    // joinable thread, whose destructor ends the program.
    closer.join();
    ASSERT_TRUE(written) << written.error().describe();
    EXPECT_EQ(read_file(target).value(), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::wstring>{L"profiles.json"});
}

TEST(StoreWriteJson, IndentsByTwoWithoutTrailingNewline) {
    TempDir dir;
    const auto target = dir.path() / "runtime.json";
    // The plain json type sorts its keys, so "a" comes out before "b" although it was given
    // second.
    ASSERT_TRUE(write_json(target, json{{"b", 1}, {"a", {{"c", "x"}}}}));
    EXPECT_EQ(zorl::base::read_file(target).value(),
              "{\n  \"a\": {\n    \"c\": \"x\"\n  },\n  \"b\": 1\n}");
    // ordered_json keeps the order of insertion, so "z" stays ahead of "y".
    ASSERT_TRUE(write_json(target, nlohmann::ordered_json{{"z", true}, {"y", nullptr}}));
    EXPECT_EQ(zorl::base::read_file(target).value(), "{\n  \"z\": true,\n  \"y\": null\n}");
}

TEST(StoreWriteJson, RefusesTextThatIsNotUtf8AndKeepsTheOldFile) {
    TempDir dir;
    const auto target = dir.path() / "runtime.json";
    ASSERT_TRUE(write_json(target, json{{"a", 1}}));
    // The two bytes are not valid UTF-8, so the value cannot be written out as JSON. The caller
    // gets an error result and no exception.
    const auto result = write_json(target, json{{"a", std::string("\xff\xfe")}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(zorl::base::read_file(target).value(), "{\n  \"a\": 1\n}");
    // One entry means that only the earlier file is there, with no temporary beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// ---------------------------------------------------------------- per-profile files

TEST_F(ProfileStoreTest, IdentifierRuleGuardsEveryPath) {
    // 64 characters is the upper limit: this one is accepted, while the string of 65 in the list
    // below is refused.
    const std::string longest(64, 'a');
    ASSERT_TRUE(profile_dir(store(), longest));
    EXPECT_EQ(profile_dir(store(), longest).value(), root() / L"profiles" / std::wstring(64, L'a'));
    for (std::string_view good : {"0", "A-z-9", "6f1c2e1a-0000-4000-8000-000000000001"})
        EXPECT_TRUE(check_id(good)) << good;

    // Covers the empty string, characters outside ASCII letters, digits and "-", path separators,
    // dot names, a drive prefix and control characters. The last entry passes its length
    // explicitly, because the string would otherwise end at the zero byte.
    const std::vector<std::string> bad_ids{std::string(65, 'a'),
                                           "",
                                           "a_b",
                                           "a b",
                                           "é",
                                           "..",
                                           ".",
                                           "a/b",
                                           "a\\b",
                                           "C:",
                                           "a\n",
                                           "p1.json",
                                           std::string("a\0b", 3)};
    for (const std::string& bad : bad_ids) {
        SCOPED_TRACE(bad);
        const std::string expected = "INVALID_ARGUMENT | 配置标识不合法 |  | ";
        EXPECT_EQ(show(profile_dir(store(), bad).error()), expected);
        EXPECT_EQ(show(ensure_profile_dir(store(), bad).error()), expected);
        EXPECT_EQ(show(read_config(store(), bad).error()), expected);
        EXPECT_EQ(show(write_config(store(), bad, "{}").error()), expected);
        EXPECT_EQ(show(write_runtime(store(), bad, json::object()).error()), expected);
        EXPECT_EQ(show(remove_runtime(store(), bad).error()), expected);
        EXPECT_EQ(show(write_source_hash(store(), bad, "x").error()), expected);
        // This function returns a plain optional, so a malformed identifier looks the same as a
        // missing hash.
        EXPECT_EQ(read_source_hash(store(), bad), std::nullopt);
    }
    // Nothing was created anywhere by the refused calls.
    EXPECT_TRUE(fs::is_empty(root() / L"profiles"));
    EXPECT_EQ(names_in(root()), std::vector<std::wstring>{L"profiles"});
}

TEST_F(ProfileStoreTest, ProfileFilesAreWrittenWholeAndReadBack) {
    const fs::path dir = root() / L"profiles" / L"p1";
    EXPECT_EQ(ensure_profile_dir(store(), "p1").value(), dir);
    EXPECT_TRUE(fs::is_directory(dir));
    // Removes the folder again, so that write_config below has to create it itself.
    fs::remove(dir);

    // No folder and no file: the read succeeds with an empty optional, just as get does for an
    // unknown profile.
    EXPECT_EQ(read_config(store(), "p1").value(), std::nullopt);
    // Mixed line endings and non-ASCII text must come back byte for byte; the store neither
    // reformats the config nor translates its newlines.
    const std::string config = "{\r\n  \"outbounds\": [{\"tag\": \"香港\"}]\r\n}\n";
    ASSERT_TRUE(write_config(store(), "p1", config));  // creates the folder
    EXPECT_EQ(read_config(store(), "p1").value(), config);

    ASSERT_TRUE(write_runtime(store(), "p1", json{{"b", {1, 2}}, {"a", nullptr}}));
    EXPECT_EQ(read_file(dir / L"runtime.json").value(),
              "{\n  \"a\": null,\n  \"b\": [\n    1,\n    2\n  ]\n}");
    ASSERT_TRUE(remove_runtime(store(), "p1"));
    ASSERT_TRUE(remove_runtime(store(), "p1"));  // missing is fine
    // Here even the profile's folder does not exist, and the call still succeeds.
    ASSERT_TRUE(remove_runtime(store(), "never-made"));

    const std::string digest(64, 'e');
    ASSERT_TRUE(write_source_hash(store(), "p1", digest));
    EXPECT_EQ(read_file(dir / L"source.sha256").value(), digest);
    // runtime.json is gone, and the writes left no temporary files.
    EXPECT_EQ(names_in(dir), (std::vector<std::wstring>{L"profile.json", L"source.sha256"}));
}

TEST_F(ProfileStoreTest, ReadingProfileFilesCopesWithOddContent) {
    const fs::path dir = root() / L"profiles" / L"p1";
    // The byte 0xFF cannot occur in UTF-8. read_config refuses such content with an error where
    // read_source_hash, further down, merely returns nothing.
    put_file(dir / L"profile.json", "{\"a\":\"\xff\"}");
    auto bad = read_config(store(), "p1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), AppError::from_io(zorl::base::Win32Error{ERROR_INVALID_DATA}));

    // A folder where the file should be is a read failure, not a missing file.
    fs::remove(dir / L"profile.json");
    fs::create_directory(dir / L"profile.json");
    EXPECT_FALSE(read_config(store(), "p1"));

    const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    struct Case {
        std::string content;
        std::optional<std::string> expected;
    };
    // Whitespace around the digest is trimmed, including the \r\n a hand-made file may end in. A
    // file with nothing else in it, or with invalid UTF-8, counts as having no hash.
    const std::vector<Case> cases{
        {digest + "\n", digest}, {" \t" + digest + "\r\n", digest}, {"\n \n", std::nullopt},
        {"", std::nullopt},      {"\xff" + digest, std::nullopt},
    };
    for (const auto& c : cases) {
        put_file(dir / L"source.sha256", c.content);
        EXPECT_EQ(read_source_hash(store(), "p1"), c.expected) << c.content;
    }
    EXPECT_EQ(read_source_hash(store(), "p2"), std::nullopt);
}

TEST_F(ProfileStoreTest, FindBySourceHashLooksOnlyAtTheKindAsked) {
    const std::string d1(64, '1');
    const std::string d2(64, 'b');
    const Profile sub_a = profile("sub-a", 1);
    const Profile file_a = profile("file-a", 2, FileSource{"profiles/file-a/profile.json", ""});
    const Profile sub_b = profile("sub-b", 3);
    const Profile sub_c = profile("sub-c", 4);
    const Profile sub_unreadable = profile("sub-x", 5);
    // The profiles are not put into the index: the search goes through the list it is given and
    // takes only the hash files from the store.
    ASSERT_TRUE(write_source_hash(store(), "sub-a", d1));
    ASSERT_TRUE(write_source_hash(store(), "file-a", d2));
    ASSERT_TRUE(write_source_hash(store(), "sub-b", d2));
    ASSERT_TRUE(write_source_hash(store(), "sub-c", d2));
    // sub-x comes first and has no hash file, so it must be passed over without ending the search.
    const std::vector<Profile> all{sub_unreadable, sub_a, file_a, sub_b, sub_c};

    EXPECT_EQ(find_by_source_hash(all, store(), d1, SourceKind::subscription), sub_a);
    // file-a comes earlier with the same digest but is of the other kind. Of the two subscriptions
    // that match, the first in the list wins.
    EXPECT_EQ(find_by_source_hash(all, store(), d2, SourceKind::subscription), sub_b);
    EXPECT_EQ(find_by_source_hash(all, store(), d2, SourceKind::file), file_a);
    EXPECT_EQ(find_by_source_hash(all, store(), d1, SourceKind::file), std::nullopt);
    // Compared byte for byte: the same digits in capitals are another digest.
    EXPECT_EQ(find_by_source_hash(all, store(), std::string(64, 'B'), SourceKind::subscription),
              std::nullopt);
    EXPECT_EQ(find_by_source_hash({}, store(), d1, SourceKind::subscription), std::nullopt);
}

// ---------------------------------------------------------------- small shared operations

TEST(StoreNewUuid, IsAVersionFourUuidInLowercase) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_uuid();
        ASSERT_EQ(id.size(), 36u) << id;
        // 36 characters are 32 hexadecimal digits and four hyphens, in groups of 8, 4, 4, 4 and
        // 12, which puts the hyphens at indexes 8, 13, 18 and 23.
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(id[k], '-') << id;
            else
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(id[k])) ||
                            (id[k] >= 'a' && id[k] <= 'f'))
                    << id;
        }
        // The first digit of the third group holds the version.
        EXPECT_EQ(id[14], '4') << id;
        // The first digit of the fourth group holds the variant: its top two bits are 1 and 0,
        // which leaves 8, 9, a or b.
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
        // A new identifier must pass the store's own rule, since it is meant to be usable as a
        // folder name.
        EXPECT_TRUE(check_id(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(StoreNowMillis, CountsWholeMillisecondsSinceTheEpoch) {
    using namespace std::chrono;
    // Turns a duration into a clock that keeps returning that fixed time, so the conversion can be
    // checked without the real clock.
    const auto at = [](auto d) { return [d] { return zorl::base::SystemTime(d); }; };
    // The extra 999 microseconds are cut off, not rounded up to the next millisecond.
    EXPECT_EQ(now_millis(at(milliseconds(1735689600123) + microseconds(999))), 1735689600123);
    EXPECT_EQ(now_millis(at(seconds(0))), 0);
    // Times before the epoch give 0 instead of a negative number, whether by one millisecond or by
    // a year.
    EXPECT_EQ(now_millis(at(-milliseconds(1))), 0);
    EXPECT_EQ(now_millis(at(-hours(24 * 365))), 0);
    // Without an argument the system clock is used, so only a lower bound can be checked.
    const std::int64_t now = now_millis();
    EXPECT_GT(now, 1735689600000);  // after 2025-01-01
}

}  // namespace
}  // namespace zorl_cli::store
