#include "base/dir_handle.hpp"

#include <windows.h>
#include <aclapi.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <utility>

namespace zorl::base {

namespace fs = std::filesystem;

namespace {

// The few native declarations the relative open needs. ntdll is in every process; its
// functions are looked up by name, so no import library or native header is needed.
using NtStatus = LONG;

struct CountedUnicodeString {
    USHORT length;          // in bytes, without a terminating NUL
    USHORT maximum_length;  // in bytes
    PWSTR buffer;
};

struct ObjectAttributes {
    ULONG length;
    HANDLE root_directory;
    CountedUnicodeString* object_name;
    ULONG attributes;
    PVOID security_descriptor;
    PVOID security_quality_of_service;
};

struct IoStatusBlock {
    union {
        NtStatus status;
        PVOID pointer;
    };
    ULONG_PTR information;
};

using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NtStatus);

constexpr ULONG obj_case_insensitive = 0x40;
// Create dispositions.
constexpr ULONG file_open = 1;
constexpr ULONG file_create = 2;
constexpr ULONG file_open_if = 3;
constexpr ULONG file_overwrite_if = 5;
// Create options.
constexpr ULONG file_directory_file = 0x1;
constexpr ULONG file_synchronous_io_nonalert = 0x20;
constexpr ULONG file_non_directory_file = 0x40;
constexpr ULONG file_open_for_backup_intent = 0x4000;
constexpr ULONG file_open_reparse_point = 0x200000;
// Status codes given their own Win32 meaning here.
constexpr NtStatus status_object_name_collision = static_cast<NtStatus>(0xC0000035);
constexpr NtStatus status_delete_pending = static_cast<NtStatus>(0xC0000056);

struct Native {
    NativeCreateFile create_file = nullptr;
    RtlNtStatusToDosErrorFn to_dos_error = nullptr;
};

template <typename F>
F lookup(HMODULE module, const char* name) {
    return module
               ? reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)))
               : nullptr;
}

const Native& native() {
    static const Native n = [] {
        const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return Native{lookup<NativeCreateFile>(ntdll, "NtCreateFile"),
                      lookup<RtlNtStatusToDosErrorFn>(ntdll, "RtlNtStatusToDosError")};
    }();
    return n;
}

// A test's stand-in for NtCreateFile, or null.
std::atomic<NativeCreateFile> create_file_stand_in{nullptr};

// The create options of a relative open: see NativeCreateFile.
ULONG open_child_options(const ChildOpen& how) {
    ULONG options =
        file_synchronous_io_nonalert | file_open_for_backup_intent | file_open_reparse_point;
    if (how.kind == EntryKind::folder) options |= file_directory_file;
    if (how.kind == EntryKind::file) options |= file_non_directory_file;
    return options;
}

Win32Error status_error(NtStatus status) {
    if (status == status_object_name_collision) return Win32Error{ERROR_FILE_EXISTS};
    if (status == status_delete_pending) return Win32Error{ERROR_DELETE_PENDING};
    const ULONG code = native().to_dos_error ? native().to_dos_error(status) : ERROR_GEN_FAILURE;
    return Win32Error{code == 0 ? static_cast<ULONG>(ERROR_GEN_FAILURE) : code};
}

bool plain_name(std::wstring_view name) {
    if (name == L"." || name == L"..") return false;
    for (const wchar_t c : name)
        if (c == L'\\' || c == L'/' || c == L':' || c == L'\0') return false;
    return true;
}

// The information classes and flags of the headers of newer targets than ours.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct DispositionInfoEx {
    ULONG flags;
};
constexpr ULONG disposition_delete = 0x1;
constexpr ULONG disposition_posix_semantics = 0x2;
constexpr ULONG disposition_ignore_readonly = 0x10;

// The answers of a system or file system that does not know an information class or flag.
bool not_supported(DWORD code) {
    return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
           code == ERROR_INVALID_FUNCTION;
}

// What an entry that was there a moment ago answers once it has gone (or is going).
bool gone(const Win32Error& e) {
    return e.code == ERROR_FILE_NOT_FOUND || e.code == ERROR_PATH_NOT_FOUND ||
           e.code == ERROR_DELETE_PENDING;
}

constexpr DWORD settable_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

bool set_attributes(HANDLE writer, DWORD attributes) {
    FILE_BASIC_INFO basic{};  // times of zero are left as they are
    basic.FileAttributes = attributes & settable_attributes;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return ::SetFileInformationByHandle(writer, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

// The read-only flag taken off what the handle holds, through a handle of its own that may
// write attributes, for the classic disposition, which refuses a read-only entry; put back by
// restore() when the deletion then fails. A file with further names (or an unknown number of
// them) keeps its flag: it belongs to the file, which stays under those names.
class ReadOnlyLifted {
  public:
    explicit ReadOnlyLifted(HANDLE handle) {
        const auto info = entry_info(handle);
        if (!info || !(info->attributes & FILE_ATTRIBUTE_READONLY)) return;
        const auto links = link_count(handle);
        if (!links || *links > 1) return;
        auto writer = reopen(handle, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
        if (!writer || !set_attributes(writer->get(), info->attributes & ~FILE_ATTRIBUTE_READONLY))
            return;
        writer_ = std::move(*writer);
        attributes_ = info->attributes;
    }
    void restore() const {
        if (writer_) (void)set_attributes(writer_.get(), attributes_);
    }

  private:
    FileHandle writer_;
    DWORD attributes_ = 0;
};

std::mutex hook_lock;
TreeWalkHook& hook_slot() {
    static TreeWalkHook hook;
    return hook;
}

void call_hook(HANDLE folder, const std::vector<FolderEntry>* entries) {
    TreeWalkHook hook;
    {
        std::lock_guard held(hook_lock);
        hook = hook_slot();
    }
    if (hook) hook(folder, entries);
}

// Reads one buffer of the listing; false at its end.
template <typename Info>
std::expected<bool, Win32Error> read_listing(HANDLE folder, FILE_INFO_BY_HANDLE_CLASS cls,
                                             std::vector<std::byte>& buffer,
                                             std::vector<FolderEntry>& out) {
    if (!::GetFileInformationByHandleEx(folder, cls, buffer.data(),
                                        static_cast<DWORD>(buffer.size()))) {
        const Win32Error e = Win32Error::last();
        if (e.code == ERROR_NO_MORE_FILES) return false;
        return std::unexpected(e);
    }
    for (std::size_t at = 0;;) {
        const auto* info = reinterpret_cast<const Info*>(buffer.data() + at);
        std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") out.push_back({std::move(name), info->FileAttributes});
        if (info->NextEntryOffset == 0) break;
        at += info->NextEntryOffset;
    }
    return true;
}

template <typename Info>
std::expected<std::vector<FolderEntry>, Win32Error> list_with(HANDLE folder,
                                                              FILE_INFO_BY_HANDLE_CLASS restart,
                                                              FILE_INFO_BY_HANDLE_CLASS next) {
    // Room for a few hundred entries per call; entries are aligned to 8 bytes.
    std::vector<std::byte> buffer(64 * 1024);
    std::vector<FolderEntry> out;
    auto more = read_listing<Info>(folder, restart, buffer, out);
    while (more && *more) more = read_listing<Info>(folder, next, buffer, out);
    if (!more) return std::unexpected(more.error());
    return out;
}

std::expected<void, Win32Error> remove_entry(HANDLE entry, const EntryFacts& facts) {
    const auto info = facts(entry);
    if (!info) return std::unexpected(info.error());
    if (walks_into(*info)) {
        // The same folder once more, to be listed: whatever has since taken its name, the
        // walk goes on in the folder it judged.
        auto listing = reopen(entry, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES);
        if (!listing) return std::unexpected(listing.error());
        call_hook(listing->get(), nullptr);
        auto entries = list_folder(listing->get());
        if (!entries) return std::unexpected(entries.error());
        call_hook(listing->get(), &*entries);
        for (const FolderEntry& e : *entries) {
            // Judged by what is there now, not by what the listing said: a folder that became
            // a link is deleted as the link, a file that became a folder is walked.
            auto child =
                open_child(listing->get(), e.name, {.access = DELETE | FILE_READ_ATTRIBUTES});
            if (!child) {
                if (gone(child.error())) continue;
                return std::unexpected(child.error());
            }
            if (auto removed = remove_entry(child->get(), facts); !removed) return removed;
        }
    }
    if (auto deleted = delete_by_handle(entry); !deleted && !gone(deleted.error())) return deleted;
    return {};
}

}  // namespace

std::expected<FileHandle, Win32Error> open_no_follow(const fs::path& path, DWORD access,
                                                     DWORD share) {
    FileHandle h(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return std::unexpected(Win32Error::last());
    return h;
}

std::expected<FileHandle, Win32Error> open_child(HANDLE folder, std::wstring_view name,
                                                 const ChildOpen& how) {
    if (!plain_name(name)) return std::unexpected(Win32Error{ERROR_INVALID_NAME});
    NativeCreateFile create_file = create_file_stand_in.load();
    if (!create_file) create_file = native().create_file;
    if (!create_file) return std::unexpected(Win32Error{ERROR_PROC_NOT_FOUND});
    CountedUnicodeString text{static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                              static_cast<USHORT>(name.size() * sizeof(wchar_t)),
                              const_cast<PWSTR>(name.data())};
    ObjectAttributes attributes{sizeof(ObjectAttributes), folder,  &text,
                                obj_case_insensitive,     nullptr, nullptr};
    attributes.security_descriptor = how.security;
    IoStatusBlock io{};
    ULONG disposition = file_open;
    if (how.disposition == Disposition::open_always) disposition = file_open_if;
    if (how.disposition == Disposition::create_new) disposition = file_create;
    if (how.disposition == Disposition::create_always) disposition = file_overwrite_if;
    HANDLE raw = nullptr;
    const NtStatus status = create_file(&raw, how.access | SYNCHRONIZE, &attributes, &io, nullptr,
                                        FILE_ATTRIBUTE_NORMAL, how.share, disposition,
                                        open_child_options(how), nullptr, 0);
    if (status < 0) return std::unexpected(status_error(status));
    return FileHandle(raw);
}

NativeCreateFile set_native_create_file(NativeCreateFile stand_in) {
    create_file_stand_in.store(stand_in);
    return native().create_file;
}

std::expected<FileHandle, Win32Error> reopen(HANDLE handle, DWORD access, DWORD share) {
    return open_child(handle, L"", {.access = access, .share = share});
}

std::expected<EntryInfo, Win32Error> entry_info(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
        return std::unexpected(Win32Error::last());
    EntryInfo info{tag.FileAttributes, 0};
    if (info.reparse_point()) info.reparse_tag = tag.ReparseTag;
    return info;
}

std::expected<std::uint32_t, Win32Error> link_count(HANDLE handle) {
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard))
        return std::unexpected(Win32Error::last());
    return standard.NumberOfLinks;
}

std::expected<fs::path, Win32Error> final_path(HANDLE handle) {
    std::wstring buffer(512, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(handle, buffer.data(),
                                                    static_cast<DWORD>(buffer.size()), 0);
        if (n == 0) return std::unexpected(Win32Error::last());
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(std::move(buffer));
        }
        buffer.resize(n + 1);
    }
}

std::expected<LocalDescriptor, Win32Error> owner_and_dacl(HANDLE handle) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    const DWORD read = ::GetSecurityInfo(handle, SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, &raw);
    if (read != ERROR_SUCCESS) return std::unexpected(Win32Error{read});
    return LocalDescriptor(raw);
}

std::expected<std::vector<FolderEntry>, Win32Error> list_folder(HANDLE folder) {
    auto listed = list_with<FILE_ID_BOTH_DIR_INFO>(folder, FileIdBothDirectoryRestartInfo,
                                                   FileIdBothDirectoryInfo);
    // A file system without file ids: the same listing without them.
    if (!listed && not_supported(listed.error().code))
        listed = list_with<FILE_FULL_DIR_INFO>(folder, FileFullDirectoryRestartInfo,
                                               FileFullDirectoryInfo);
    return listed;
}

std::expected<void, Win32Error> delete_by_handle(HANDLE handle) {
    DispositionInfoEx posix{disposition_delete | disposition_posix_semantics |
                            disposition_ignore_readonly};
    if (::SetFileInformationByHandle(handle, file_disposition_info_ex, &posix, sizeof posix))
        return {};
    const Win32Error e = Win32Error::last();
    if (!not_supported(e.code)) return std::unexpected(e);
    // Older systems, other file systems and wine: the classic disposition.
    const ReadOnlyLifted lifted(handle);
    FILE_DISPOSITION_INFO classic{TRUE};
    if (::SetFileInformationByHandle(handle, FileDispositionInfo, &classic, sizeof classic))
        return {};
    const Win32Error failed = Win32Error::last();
    lifted.restore();
    return std::unexpected(failed);
}

bool walks_into(const EntryInfo& info) { return info.real_folder() && info.reparse_tag == 0; }

std::expected<void, Win32Error> remove_tree_at(HANDLE entry, const EntryFacts& facts) {
    auto removed = remove_entry(entry, facts ? facts : EntryFacts(entry_info));
    if (!removed && gone(removed.error())) return {};
    return removed;
}

void set_tree_walk_hook(TreeWalkHook hook) {
    std::lock_guard held(hook_lock);
    hook_slot() = std::move(hook);
}

}  // namespace zorl::base
