// Acting through handles: relative opens that name one entry and never follow a link, the
// listing and the facts read from a handle, deletion by handle, and the tree deletion while
// the tree changes under it (the hook stands where a racing user would act).
#include "base/dir_handle.hpp"

#include <windows.h>
#include <winternl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/walk_swap.hpp"

namespace zorl::base {
namespace {

namespace fs = std::filesystem;
using zorl::test::TempDir;

constexpr DWORD folder_access =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL | DELETE;

void put(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    FileHandle f(::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(f) << p;
    ASSERT_TRUE(write_all(f.get(), bytes));
}

std::string text_of(const fs::path& p) {
    auto bytes = read_file(p);
    return bytes ? *bytes : "<missing>";
}

// Sets the hook for one test and takes it off again.
struct ScopedHook {
    explicit ScopedHook(TreeWalkHook hook) { set_tree_walk_hook(std::move(hook)); }
    ~ScopedHook() { set_tree_walk_hook({}); }
};

std::wstring leaf_of(HANDLE folder) {
    auto p = final_path(folder);
    return p ? p->filename().wstring() : L"";
}

DWORD code_of(const std::expected<FileHandle, Win32Error>& r) { return r ? 0 : r.error().code; }

TEST(DirHandle, OpensOneEntryRelativeToTheFolderAndTellsWhatItIs) {
    TempDir t;
    put(t.path() / L"a.txt", "a");
    fs::create_directories(t.path() / L"sub");
    put(t.path() / L"sub" / L"deep.txt", "deep");
    auto folder = open_no_follow(t.path(), folder_access);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(entry_info(folder->get())->real_folder());

    auto file = open_child(folder->get(), L"a.txt", {.access = GENERIC_READ});
    ASSERT_TRUE(file);
    EXPECT_FALSE(entry_info(file->get())->folder());
    EXPECT_EQ(link_count(file->get()), 1u);
    auto sub = open_child(folder->get(), L"SUB", {.access = FILE_LIST_DIRECTORY});
    ASSERT_TRUE(sub);  // names compare without case, as the file system's do
    EXPECT_TRUE(entry_info(sub->get())->real_folder());

    const struct {
        const wchar_t* name;
        ChildOpen how;
        DWORD error;
    } refused[] = {
        {L"missing", {.access = GENERIC_READ}, ERROR_FILE_NOT_FOUND},
        {L"a.txt", {.access = GENERIC_READ, .kind = EntryKind::folder}, ERROR_DIRECTORY},
        {L"sub", {.access = GENERIC_READ, .kind = EntryKind::file}, ERROR_ACCESS_DENIED},
        {L"a.txt",
         {.access = GENERIC_WRITE, .disposition = Disposition::create_new},
         ERROR_FILE_EXISTS},
        // One name only: nothing below or above the folder, no stream, no folder itself.
        {L"sub\\deep.txt", {.access = GENERIC_READ}, ERROR_INVALID_NAME},
        {L"sub/deep.txt", {.access = GENERIC_READ}, ERROR_INVALID_NAME},
        {L"..", {.access = GENERIC_READ}, ERROR_INVALID_NAME},
        {L".", {.access = GENERIC_READ}, ERROR_INVALID_NAME},
        {L"a.txt:stream", {.access = GENERIC_READ}, ERROR_INVALID_NAME},
    };
    for (const auto& r : refused)
        EXPECT_EQ(code_of(open_child(folder->get(), r.name, r.how)), r.error) << r.name;

    auto made = open_child(folder->get(), L"new.log",
                           {.access = FILE_APPEND_DATA,
                            .disposition = Disposition::open_always,
                            .kind = EntryKind::file});
    ASSERT_TRUE(made);
    ASSERT_TRUE(write_all(made->get(), "one\n"));
    made->reset();
    EXPECT_EQ(text_of(t.path() / L"new.log"), "one\n");
}

// The handle holds the folder, not its path: moved away, it is still the folder acted on, and
// what now carries its old name is not reached through it.
TEST(DirHandle, AFolderMovedAwayIsStillTheOneItsHandleReaches) {
    TempDir t;
    put(t.path() / L"held" / L"mine.txt", "mine");
    auto folder = open_no_follow(t.path() / L"held", folder_access);
    ASSERT_TRUE(folder);
    ASSERT_TRUE(::MoveFileExW((t.path() / L"held").c_str(), (t.path() / L"moved").c_str(), 0));
    put(t.path() / L"held" / L"planted.txt", "planted");

    EXPECT_EQ(code_of(open_child(folder->get(), L"planted.txt", {.access = GENERIC_READ})),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    auto mine = open_child(folder->get(), L"mine.txt", {.access = GENERIC_READ});
    ASSERT_TRUE(mine);
    std::string bytes(16, '\0');
    DWORD got = 0;
    ASSERT_TRUE(::ReadFile(mine->get(), bytes.data(), 16, &got, nullptr));
    EXPECT_EQ(bytes.substr(0, got), "mine");
    // Once more, with other rights, the same folder. (Its final path is not asked: wine reports
    // the name a handle was opened under, even after the folder was moved.)
    auto again = reopen(folder->get(), FILE_LIST_DIRECTORY);
    ASSERT_TRUE(again);
    auto listed = list_folder(again->get());
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().name, L"mine.txt");
}

TEST(DirHandle, ListsAFolderThroughItsHandleOverSeveralReads) {
    TempDir t;
    auto empty = open_no_follow(t.path(), folder_access);
    ASSERT_TRUE(empty);
    EXPECT_EQ(list_folder(empty->get())->size(), 0u);

    // Far more than one read's buffer holds.
    std::vector<std::wstring> expected;
    for (int i = 0; i < 700; ++i) {
        const std::wstring name = L"entry-with-a-rather-long-name-" + std::to_wstring(i);
        expected.push_back(name);
        put(t.path() / name, "");
    }
    fs::create_directories(t.path() / L"文件夹");
    expected.push_back(L"文件夹");
    std::sort(expected.begin(), expected.end());

    auto folder = open_no_follow(t.path(), folder_access);
    ASSERT_TRUE(folder);
    for (int round = 0; round < 2; ++round) {  // each listing starts again from the top
        auto listed = list_folder(folder->get());
        ASSERT_TRUE(listed) << listed.error().describe();
        std::vector<std::wstring> names;
        for (const auto& e : *listed) {
            names.push_back(e.name);
            EXPECT_EQ((e.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, e.name == L"文件夹");
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected);
    }
}

TEST(DirHandle, ReadsLinkCountAndSecurityFromTheHandle) {
    TempDir t;
    put(t.path() / L"one", "x");
    ASSERT_TRUE(
        ::CreateHardLinkW((t.path() / L"two").c_str(), (t.path() / L"one").c_str(), nullptr));
    auto folder = open_no_follow(t.path(), folder_access);
    auto linked = open_child(folder->get(), L"one", {.access = FILE_READ_ATTRIBUTES});
    ASSERT_TRUE(linked);
    EXPECT_EQ(link_count(linked->get()), 2u);

    const auto descriptor = owner_and_dacl(folder->get());
    ASSERT_TRUE(descriptor) << descriptor.error().describe();
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    ASSERT_TRUE(::GetSecurityDescriptorOwner(descriptor->get(), &owner, &defaulted));
    EXPECT_TRUE(owner && ::IsValidSid(owner));
    BOOL present = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor->get(), &present, &dacl, &defaulted));
    EXPECT_TRUE(present);
    // Without READ_CONTROL the handle gives no descriptor.
    auto blind = open_child(folder->get(), L"one", {.access = FILE_READ_ATTRIBUTES});
    EXPECT_FALSE(owner_and_dacl(blind->get()));
}

TEST(DirHandle, DeletesByHandleReadOnlyFilesTooButNoFolderWithContent) {
    TempDir t;
    put(t.path() / L"ro.txt", "x");
    ASSERT_TRUE(::SetFileAttributesW((t.path() / L"ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    put(t.path() / L"full" / L"x", "x");
    auto folder = open_no_follow(t.path(), folder_access);
    {
        auto ro = open_child(folder->get(), L"ro.txt", {.access = DELETE | FILE_READ_ATTRIBUTES});
        ASSERT_TRUE(ro);
        ASSERT_TRUE(delete_by_handle(ro->get()));
    }
    EXPECT_FALSE(fs::exists(t.path() / L"ro.txt"));
    auto full = open_child(folder->get(), L"full", {.access = DELETE | FILE_READ_ATTRIBUTES});
    const auto refused = delete_by_handle(full->get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    full->reset();
    EXPECT_EQ(text_of(t.path() / L"full" / L"x"), "x");
}

// One call of the system's create function as open_child made it.
struct NativeOpen {
    HANDLE root = nullptr;
    std::wstring name;
    ACCESS_MASK access = 0;
    ULONG disposition = 0;
    ULONG options = 0;
    LONG status = 0;
};

// Puts a stand-in in the place of NtCreateFile for one test: it records every call and passes it
// on to the system, so the opens happen as ever.
class RecordedOpens {
  public:
    RecordedOpens() { system_ = set_native_create_file(&record); }
    ~RecordedOpens() {
        set_native_create_file(nullptr);
        system_ = nullptr;
        calls_.clear();
    }
    RecordedOpens(const RecordedOpens&) = delete;
    RecordedOpens& operator=(const RecordedOpens&) = delete;

    bool ready() const { return system_ != nullptr; }
    // The calls since the last take.
    std::vector<NativeOpen> take() { return std::exchange(calls_, {}); }

  private:
    static LONG NTAPI record(PHANDLE handle, ACCESS_MASK access, void* object_attributes,
                             void* io_status, PLARGE_INTEGER allocation_size, ULONG file_attributes,
                             ULONG share, ULONG disposition, ULONG options, PVOID ea_buffer,
                             ULONG ea_length) {
        const auto* attributes = static_cast<const OBJECT_ATTRIBUTES*>(object_attributes);
        NativeOpen call{attributes->RootDirectory,
                        std::wstring(attributes->ObjectName->Buffer,
                                     attributes->ObjectName->Length / sizeof(wchar_t)),
                        access, disposition, options};
        call.status = system_(handle, access, object_attributes, io_status, allocation_size,
                              file_attributes, share, disposition, options, ea_buffer, ea_length);
        calls_.push_back(std::move(call));
        return call.status;
    }
    static inline NativeCreateFile system_ = nullptr;
    static inline std::vector<NativeOpen> calls_;
};

// The rule of every relative open, seen in the call it makes to the system: whatever kind and
// disposition are asked for, relative to the folder's handle, a reparse point is opened as
// itself (wine makes no link to try it on), for synchronous I/O, a folder or a file only when
// one is wanted. The reopen and the tree deletion's opens keep the rule.
TEST(DirHandle, EveryRelativeOpenOpensAReparsePointAsItself) {
    TempDir t;
    RecordedOpens opens;
    ASSERT_TRUE(opens.ready());
    auto folder = open_no_follow(t.path(), folder_access);
    ASSERT_TRUE(folder);
    const auto keeps_the_rule = [](const NativeOpen& call, EntryKind kind) {
        EXPECT_NE(call.options & FILE_OPEN_REPARSE_POINT, 0u);
        EXPECT_NE(call.options & FILE_SYNCHRONOUS_IO_NONALERT, 0u);
        EXPECT_NE(call.access & SYNCHRONIZE, 0u);  // which synchronous I/O needs
        EXPECT_NE(call.options & FILE_OPEN_FOR_BACKUP_INTENT, 0u);
        EXPECT_EQ((call.options & FILE_DIRECTORY_FILE) != 0, kind == EntryKind::folder);
        EXPECT_EQ((call.options & FILE_NON_DIRECTORY_FILE) != 0, kind == EntryKind::file);
    };
    const struct {
        Disposition disposition;
        ULONG native;  // the system's create disposition
        bool exists;   // the entry is there before the open
    } dispositions[] = {
        {Disposition::open_existing, 1 /* FILE_OPEN */, true},
        {Disposition::open_always, 3 /* FILE_OPEN_IF */, false},
        {Disposition::create_new, 2 /* FILE_CREATE */, false},
        {Disposition::create_always, 5 /* FILE_OVERWRITE_IF */, true},
    };
    for (const EntryKind kind : {EntryKind::any, EntryKind::folder, EntryKind::file}) {
        for (const auto& d : dispositions) {
            const std::wstring name =
                L"entry-" + std::to_wstring(int(kind)) + L"-" + std::to_wstring(int(d.disposition));
            if (d.exists && kind == EntryKind::folder) fs::create_directories(t.path() / name);
            if (d.exists && kind != EntryKind::folder) put(t.path() / name, "x");
            SCOPED_TRACE(testing::Message()
                         << "kind " << int(kind) << ", disposition " << int(d.disposition));
            const DWORD access = kind == EntryKind::folder ? FILE_LIST_DIRECTORY : GENERIC_WRITE;
            const auto opened =
                open_child(folder->get(), name,
                           {.access = access, .disposition = d.disposition, .kind = kind});
            // Every open is made, except that no folder is overwritten: the system refuses
            // FILE_OVERWRITE_IF with FILE_DIRECTORY_FILE as an invalid parameter.
            if (kind == EntryKind::folder && d.disposition == Disposition::create_always) {
                EXPECT_EQ(code_of(opened), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            } else {
                EXPECT_TRUE(opened) << opened.error().describe();
            }
            const auto calls = opens.take();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].root, folder->get());
            EXPECT_EQ(calls[0].name, name);
            EXPECT_EQ(calls[0].disposition, d.native);
            keeps_the_rule(calls[0], kind);
        }
    }

    // The object a handle holds, once more: the empty name relative to the handle itself.
    ASSERT_TRUE(reopen(folder->get(), FILE_LIST_DIRECTORY));
    auto calls = opens.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].root, folder->get());
    EXPECT_EQ(calls[0].name, L"");
    keeps_the_rule(calls[0], EntryKind::any);

    // A tree deletion opens every entry it meets, and the folders it lists, the same way.
    put(t.path() / L"tree" / L"sub" / L"deep.txt", "deep");
    put(t.path() / L"tree" / L"top.txt", "top");
    ASSERT_TRUE(remove_tree(t.path() / L"tree"));
    calls = opens.take();
    EXPECT_GE(calls.size(), 5u);  // two listings, three entries
    for (const NativeOpen& call : calls) {
        SCOPED_TRACE(testing::Message()
                     << "tree deletion's open of \"" << narrow(call.name) << '"');
        keeps_the_rule(call, EntryKind::any);
    }
}

TEST(DirHandle, CreateAlwaysEmptiesAnEntryOrMakesIt) {
    TempDir t;
    put(t.path() / L"old.json", "a longer old text");
    auto folder = open_no_follow(t.path(), folder_access);
    ASSERT_TRUE(folder);
    for (const wchar_t* name : {L"old.json", L"new.json"}) {
        auto file = open_child(folder->get(), name,
                               {.access = GENERIC_WRITE,
                                .disposition = Disposition::create_always,
                                .kind = EntryKind::file});
        ASSERT_TRUE(file) << file.error().describe();
        ASSERT_TRUE(write_all(file->get(), "new"));
    }
    EXPECT_EQ(text_of(t.path() / L"old.json"), "new");
    EXPECT_EQ(text_of(t.path() / L"new.json"), "new");
}

// The read-only flag belongs to the file, not to one of its names: deleting one name of a file
// that has another leaves the file's flag as it is, and a deletion that fails leaves the flag
// where it was.
TEST(DirHandle, DeletingAReadOnlyEntryChangesNoFlagThatStays) {
    TempDir t;
    put(t.path() / L"outside" / L"kept.txt", "kept");
    const fs::path kept = t.path() / L"outside" / L"kept.txt";
    ASSERT_TRUE(::CreateHardLinkW((t.path() / L"second.txt").c_str(), kept.c_str(), nullptr));
    ASSERT_TRUE(::SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_READONLY));
    auto folder = open_no_follow(t.path(), folder_access);
    ASSERT_TRUE(folder);
    {
        auto second =
            open_child(folder->get(), L"second.txt", {.access = DELETE | FILE_READ_ATTRIBUTES});
        ASSERT_TRUE(second);
        // Where the system deletes one name of a read-only file it does so; the classic
        // disposition (wine) cannot without changing the file, so the name stays.
        if (const auto deleted = delete_by_handle(second->get()); !deleted) {
            EXPECT_EQ(deleted.error().code, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
    }
    EXPECT_NE(::GetFileAttributesW(kept.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(text_of(kept), "kept");

    // A read-only file that cannot go, as it is mapped into memory, is read-only still.
    const fs::path mapped = t.path() / L"mapped.txt";
    put(mapped, "mapped");
    ASSERT_TRUE(::SetFileAttributesW(mapped.c_str(), FILE_ATTRIBUTE_READONLY));
    {
        FileHandle reader(::CreateFileW(mapped.c_str(), GENERIC_READ, share_all, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(reader);
        Handle mapping(::CreateFileMappingW(reader.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
        ASSERT_TRUE(mapping) << ::GetLastError();
        auto held =
            open_child(folder->get(), L"mapped.txt", {.access = DELETE | FILE_READ_ATTRIBUTES});
        ASSERT_TRUE(held);
        if (const auto deleted = delete_by_handle(held->get()); deleted) {
            held->reset();
            mapping.reset();
            reader.reset();
            ::SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_NORMAL);
            GTEST_SKIP() << "the system deletes a mapped file";
        }
    }
    EXPECT_EQ(text_of(mapped), "mapped");
    EXPECT_NE(::GetFileAttributesW(mapped.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    ::SetFileAttributesW(mapped.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::SetFileAttributesW(kept.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Which entries the walk goes into, judged by what a handle told, a reparse tag included: wine
// makes no junction or symbolic link, so a handle's facts stand in for one.
TEST(TreeDeletion, TheWalkGoesIntoRealFoldersOnlyNeverIntoALink) {
    const struct {
        const char* name;
        EntryInfo info;
        bool walked;
    } cases[] = {
        {"real folder", {FILE_ATTRIBUTE_DIRECTORY, 0}, true},
        {"junction",
         {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_MOUNT_POINT},
         false},
        {"folder symbolic link",
         {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK},
         false},
        {"folder with another reparse tag",
         {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0x9000001A},
         false},
        {"the flag without a tag",
         {FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT, 0},
         false},
        {"a tag without the flag", {FILE_ATTRIBUTE_DIRECTORY, IO_REPARSE_TAG_MOUNT_POINT}, false},
        {"file", {FILE_ATTRIBUTE_ARCHIVE, 0}, false},
        {"file symbolic link", {FILE_ATTRIBUTE_REPARSE_POINT, IO_REPARSE_TAG_SYMLINK}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(walks_into(c.info), c.walked) << c.name;

    // A folder of the tree that its handle says is a junction is deleted as the link: not
    // emptied, so it stays with what it holds (the target of a real junction would).
    for (const DWORD tag : {DWORD{IO_REPARSE_TAG_MOUNT_POINT}, DWORD{IO_REPARSE_TAG_SYMLINK}}) {
        TempDir t;
        const fs::path root = t.path() / L"tree";
        put(root / L"plain.txt", "p");
        put(root / L"link" / L"target-file.txt", "target");
        put(root / L"link" / L"deeper" / L"target2.txt", "target2");
        auto held = open_no_follow(root, folder_access);
        ASSERT_TRUE(held);
        const EntryFacts link_says_so = [tag](HANDLE entry) {
            auto info = entry_info(entry);
            if (info && leaf_of(entry) == L"link") {
                info->attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
                info->reparse_tag = tag;
            }
            return info;
        };
        const auto removed = remove_tree_at(held->get(), link_says_so);
        held->reset();
        ASSERT_FALSE(removed) << tag;
        EXPECT_EQ(removed.error().code, static_cast<DWORD>(ERROR_DIR_NOT_EMPTY)) << tag;
        EXPECT_EQ(text_of(root / L"link" / L"target-file.txt"), "target") << tag;
        EXPECT_EQ(text_of(root / L"link" / L"deeper" / L"target2.txt"), "target2") << tag;
    }
}

// The race the walk must survive: a folder of the tree has been judged a real folder, and before
// it is listed its name is made to lead somewhere else (a junction to a folder outside the tree;
// wine makes no junctions, so the folder outside is moved into its place, which is what a walk
// that goes by the path again would then reach). Nothing of that folder is deleted.
TEST(TreeDeletion, AFolderSwappedAfterItWasJudgedLeadsTheWalkNowhereElse) {
    TempDir t;
    const fs::path root = t.path() / L"tree";
    put(root / L"a" / L"a1.txt", "a1");
    put(root / L"b" / L"b1.txt", "b1");
    const fs::path outside = t.path() / L"outside";
    put(outside / L"keep.txt", "keep");
    put(outside / L"deeper" / L"keep2.txt", "keep2");
    zorl::test::SwapFolderDuringWalk swap(L"b", t.path() / L"b-away", outside);
    const auto removed = remove_tree(root);
    ASSERT_TRUE(swap.swapped());
    // What took the folder's name is untouched, so the tree cannot go as a whole. (The walk
    // goes on in the folder it judged, wherever that went; whether its content goes too differs:
    // wine carries out a deletion by handle on the name the handle was opened under.)
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code, static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_EQ(text_of(root / L"b" / L"keep.txt"), "keep");
    EXPECT_EQ(text_of(root / L"b" / L"deeper" / L"keep2.txt"), "keep2");
    EXPECT_FALSE(fs::exists(root / L"a"));
}

// Between the listing and the open an entry changes kind: it is judged by what is there when it
// is opened. A folder moved out of the tree before the walk reached it is not followed.
TEST(TreeDeletion, AnEntryThatChangedKindAfterTheListingIsDeletedAsWhatItIsNow) {
    TempDir t;
    const fs::path root = t.path() / L"tree";
    put(root / L"was-file", "f");
    put(root / L"was-folder" / L"inside.txt", "inside");
    bool swapped = false;
    ScopedHook hook([&](HANDLE folder, const std::vector<FolderEntry>* entries) {
        if (!entries || swapped || leaf_of(folder) != L"tree") return;
        swapped = true;
        ASSERT_EQ(entries->size(), 2u);
        ASSERT_TRUE(::DeleteFileW((root / L"was-file").c_str()));
        put(root / L"was-file" / L"now-inside.txt", "x");
        ASSERT_TRUE(
            ::MoveFileExW((root / L"was-folder").c_str(), (t.path() / L"moved-out").c_str(), 0));
        put(root / L"was-folder", "now a file");
        put(root / L"new-entry", "not listed");
    });
    const auto removed = remove_tree(root);
    ASSERT_TRUE(swapped);
    // The entry that came after the listing keeps the folder from going, and nothing else.
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().code, static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
    EXPECT_FALSE(fs::exists(root / L"was-file"));
    EXPECT_FALSE(fs::exists(root / L"was-folder"));
    EXPECT_EQ(text_of(root / L"new-entry"), "not listed");
    EXPECT_EQ(text_of(t.path() / L"moved-out" / L"inside.txt"), "inside");
}

// What wine can make for real: a hard link to a file outside the tree loses only its name in the
// tree; a symbolic link or junction (where the system makes one) is deleted as the link.
TEST(TreeDeletion, LinksInTheTreeGoAsLinks) {
    TempDir t;
    const fs::path root = t.path() / L"tree";
    put(root / L"sub" / L"x", "x");
    put(t.path() / L"outside" / L"target.txt", "target");
    ASSERT_TRUE(::CreateHardLinkW((root / L"sub" / L"hard.txt").c_str(),
                                  (t.path() / L"outside" / L"target.txt").c_str(), nullptr));
    std::error_code ec;
    fs::create_directory_symlink(t.path() / L"outside", root / L"sub" / L"link", ec);
    const bool linked = !ec && fs::is_symlink(root / L"sub" / L"link", ec);
    ASSERT_TRUE(remove_tree(root));
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(text_of(t.path() / L"outside" / L"target.txt"), "target");
    if (!linked) GTEST_SKIP() << "wine made no symbolic link; the hard link held";
}

}  // namespace
}  // namespace zorl::base
