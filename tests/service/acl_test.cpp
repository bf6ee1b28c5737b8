// The folder checks. Wine neither keeps the descriptor a folder is created with nor
// reports SYSTEM/Administrators ownership (see platform_test.cpp), so the ACE walk is
// tested on descriptors built in memory from SDDL, and the folder checks read a folder's
// descriptor through a reader that gives what Windows would store.
#include "src/service/acl.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <map>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_service {
namespace {

acl::Result check_sddl(std::wstring_view sddl, std::string_view label = "规则目录",
                       const std::filesystem::path& path = {}) {
    auto sd = acl::descriptor_from_sddl(sddl);
    if (!sd) return std::unexpected("SDDL refused: " + std::to_string(sd.error()));
    return acl::check_descriptor(sd->get(), label, path);
}

std::string outcome(const acl::Result& r) { return r ? "ok" : r.error(); }

// The refusal of a folder that another account owns, as a folder check gives it: the folder's
// path and what an administrator does about it.
std::string owned_by_another(std::string_view label, const std::filesystem::path& folder) {
    return fmt::format(
        "{}的所有者不是 SYSTEM/Administrators，拒绝使用：{} "
        "属于另一个账户，请由管理员删除该目录后重新安装",
        label, zorl::base::path_to_utf8(folder));
}

TEST(AclWalk, AdmitsOnlySystemAndAdministratorsAsOwnersAndWriters) {
    struct Case {
        std::wstring sddl;
        std::string expected;
    };
    const Case cases[] = {
        {std::wstring(acl::administrators_only), "ok"},
        {std::wstring(acl::readable_by_users), "ok"},
        {L"O:SYD:P(A;OICI;FA;;;SY)", "ok"},
        // Owner: a normal user or the Users group, even with a correct DACL.
        {L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
         "规则目录的所有者不是 SYSTEM/Administrators，拒绝使用"},
        {L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)",
         "规则目录的所有者不是 SYSTEM/Administrators，拒绝使用"},
        {L"D:P(A;OICI;FA;;;SY)", "规则目录的所有者不是 SYSTEM/Administrators，拒绝使用"},
        // Grants of write-type rights to others, with the zero-based index of the ACE.
        {L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIID;0x1301bf;;;AU)",
         "规则目录的 DACL 允许非管理员写入（ACE #2），拒绝使用"},
        {L"O:BAD:(A;;FW;;;WD)", "规则目录的 DACL 允许非管理员写入（ACE #0），拒绝使用"},
        {L"O:BAD:(A;;GA;;;BU)", "规则目录的 DACL 允许非管理员写入（ACE #0），拒绝使用"},
        {L"O:BAD:(A;;0x40000;;;BU)",
         "规则目录的 DACL 允许非管理员写入（ACE #0），拒绝使用"},  // WRITE_DAC
        {L"O:BAD:(A;IO;0x2;;;BU)",
         "规则目录的 DACL 允许非管理员写入（ACE #0），拒绝使用"},  // inherit-only too
        // Read-type grants to others, denials and an empty DACL pass.
        {L"O:BAD:(A;OICI;0x1200a9;;;WD)(A;;FA;;;SY)", "ok"},
        {L"O:BAD:(D;OICI;FA;;;WD)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", "ok"},
        {L"O:BAD:(D;;FA;;;BU)(A;;FA;;;BU)", "规则目录的 DACL 允许非管理员写入（ACE #1），拒绝使用"},
        {L"O:BAD:", "ok"},
        // A missing or null DACL grants everyone everything.
        {L"O:BA", "规则目录没有 DACL（等同于所有人可写）"},
    };
    // Given the folder's path, only an owner's refusal names it and adds the advice.
    const std::filesystem::path folder = L"C:\\ProgramData\\zorl-cli\\rules";
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(check_sddl(c.sddl)), c.expected) << zorl::base::narrow(c.sddl);
        const bool owner = c.expected.starts_with("规则目录的所有者");
        EXPECT_EQ(outcome(check_sddl(c.sddl, "规则目录", folder)),
                  owner ? owned_by_another("规则目录", folder) : c.expected)
            << zorl::base::narrow(c.sddl);
    }
    EXPECT_EQ(
        owned_by_another("规则目录", folder),
        "规则目录的所有者不是 SYSTEM/Administrators，拒绝使用：C:\\ProgramData\\zorl-cli\\rules "
        "属于另一个账户，请由管理员删除该目录后重新安装");
}

// A descriptor owned by Administrators with the DACL `dacl` (null: a null DACL).
struct BuiltDescriptor {
    SECURITY_DESCRIPTOR sd{};
    std::vector<std::uint8_t> owner = std::vector<std::uint8_t>(SECURITY_MAX_SID_SIZE);
    explicit BuiltDescriptor(PACL dacl) {
        ::InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        DWORD size = static_cast<DWORD>(owner.size());
        ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, owner.data(), &size);
        ::SetSecurityDescriptorOwner(&sd, owner.data(), FALSE);
        ::SetSecurityDescriptorDacl(&sd, TRUE, dacl, FALSE);
    }
};

// An ACL with a SYSTEM grant and then an ACE of type `type` (a callback or object form)
// granting `mask` to SYSTEM, built byte by byte.
std::vector<std::uint8_t> acl_with_ace_of_type(BYTE type, ACCESS_MASK mask) {
    std::uint8_t system[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof(system);
    ::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &sid_size);
    std::vector<std::uint8_t> ace(sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + sid_size);
    auto* header = reinterpret_cast<ACE_HEADER*>(ace.data());
    header->AceType = type;
    header->AceSize = static_cast<WORD>(ace.size());
    std::memcpy(ace.data() + sizeof(ACE_HEADER), &mask, sizeof(mask));
    std::memcpy(ace.data() + sizeof(ACE_HEADER) + sizeof(mask), system, sid_size);
    std::vector<std::uint8_t> acl(1024);
    auto* a = reinterpret_cast<PACL>(acl.data());
    ::InitializeAcl(a, static_cast<DWORD>(acl.size()), ACL_REVISION_DS);
    ::AddAccessAllowedAce(a, ACL_REVISION, FILE_ALL_ACCESS, system);
    EXPECT_TRUE(::AddAce(a, ACL_REVISION_DS, MAXDWORD, ace.data(), static_cast<DWORD>(ace.size())))
        << ::GetLastError();
    return acl;
}

TEST(AclWalk, NullDaclsAndUnknownGrantFormsAreRefused) {
    BuiltDescriptor null_dacl(nullptr);
    EXPECT_EQ(outcome(acl::check_descriptor(&null_dacl.sd, "状态目录")),
              "状态目录没有 DACL（等同于所有人可写）");

    // Callback and object grants are not understood when they carry write-type rights,
    // whoever they name; with read-type rights only they are skipped.
    for (const BYTE type :
         {BYTE{ACCESS_ALLOWED_CALLBACK_ACE_TYPE}, BYTE{ACCESS_ALLOWED_OBJECT_ACE_TYPE}}) {
        auto writes = acl_with_ace_of_type(type, FILE_WRITE_DATA);
        BuiltDescriptor w(reinterpret_cast<PACL>(writes.data()));
        EXPECT_EQ(outcome(acl::check_descriptor(&w.sd, "运行时目录")),
                  "运行时目录的 DACL 含未识别的授权类型（ACE #1），拒绝使用")
            << int(type);
        auto reads = acl_with_ace_of_type(type, FILE_READ_DATA | SYNCHRONIZE);
        BuiltDescriptor r(reinterpret_cast<PACL>(reads.data()));
        EXPECT_EQ(outcome(acl::check_descriptor(&r.sd, "运行时目录")), "ok") << int(type);
    }
}

// What Windows would keep for each folder: the SDDL it was created with, or one the
// test puts in place.
struct StoredDescriptors {
    std::map<std::wstring, std::wstring> by_name;  // folder name -> SDDL
    std::wstring fallback = std::wstring(acl::administrators_only);
    acl::DescriptorReader reader() const {
        return [this](const std::filesystem::path& p) {
            const auto it = by_name.find(p.filename().wstring());
            return acl::descriptor_from_sddl(it == by_name.end() ? fallback : it->second);
        };
    }
};

TEST(ProtectedFolders, AFreshMachineGetsAllSixFoldersThatPassAtOnce) {
    zorl::test::TempDir tmp;
    const auto data = tmp.path() / L"zorl-cli";
    StoredDescriptors stored;
    stored.by_name[L"logs"] = acl::readable_by_users;
    stored.by_name[L"state"] = acl::readable_by_users;
    ASSERT_EQ(outcome(acl::ensure_data_dirs(data, stored.reader())), "ok");
    for (const wchar_t* name : {L"runtime", L"tun", L"rules", L"logs", L"state"})
        EXPECT_TRUE(std::filesystem::is_directory(data / name)) << zorl::base::narrow(name);
    // A second start finds them and passes again.
    EXPECT_EQ(outcome(acl::ensure_data_dirs(data, stored.reader())), "ok");
}

TEST(ProtectedFolders, RefusalsNameTheFolderAndStopTheWalk) {
    struct Case {
        std::string name;
        std::wstring folder;  // the folder given the descriptor below
        std::wstring sddl;
        std::string expected;  // "{data}": the data folder's path
    };
    const std::filesystem::path data_path = L"{data}";
    const Case cases[] = {
        {"user-owned data folder", L"zorl-cli", L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
         owned_by_another("数据目录", data_path)},
        {"runtime folder of a user", L"runtime",
         L"O:S-1-5-21-1-2-3-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
         owned_by_another("运行时目录", data_path / L"runtime")},
        {"inherited Modify for Authenticated Users", L"rules",
         L"O:BAD:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1301bf;;;AU)",
         "规则目录的 DACL 允许非管理员写入（ACE #2），拒绝使用"},
        {"no DACL", L"state", L"O:BA", "状态目录没有 DACL（等同于所有人可写）"},
        {"inherited SYSTEM/Administrators only", L"tun",
         L"O:BAD:(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)", "ok"},
    };
    for (const Case& c : cases) {
        zorl::test::TempDir tmp;
        const auto data = tmp.path() / L"zorl-cli";
        StoredDescriptors stored;
        stored.by_name[c.folder] = c.sddl;
        EXPECT_EQ(
            outcome(acl::ensure_data_dirs(data, stored.reader())),
            fmt::format(fmt::runtime(c.expected), fmt::arg("data", zorl::base::path_to_utf8(data))))
            << c.name;
        if (c.folder == L"rules" && c.expected != "ok") {
            // The folders after the failing one are neither created nor verified.
            EXPECT_TRUE(std::filesystem::is_directory(data / L"rules"));
            EXPECT_FALSE(std::filesystem::exists(data / L"logs"));
            EXPECT_FALSE(std::filesystem::exists(data / L"state"));
        }
    }
}

TEST(ProtectedFolders, AFileInPlaceOfAFolderIsRefusedAndKept) {
    zorl::test::TempDir tmp;
    const auto data = tmp.path() / L"zorl-cli";
    std::filesystem::create_directories(data);
    tmp.write("zorl-cli/logs", "not a folder");
    StoredDescriptors stored;
    EXPECT_EQ(outcome(acl::ensure_data_dirs(data, stored.reader())), "日志目录不是目录，拒绝使用");
    EXPECT_EQ(outcome(acl::ensure_log_dir(data, stored.reader())),
              "日志目录被同名文件占用，拒绝使用");
    EXPECT_EQ(*zorl::base::read_file(data / L"logs"), "not a folder");

    zorl::test::TempDir other;
    other.write("zorl-cli", "a file");
    EXPECT_EQ(outcome(acl::ensure_log_dir(other.path() / L"zorl-cli", stored.reader())),
              "数据目录被同名文件占用，拒绝使用");
    EXPECT_EQ(outcome(acl::create_private_dir(other.path() / L"zorl-cli", "暂存目录")),
              "暂存目录不是目录，拒绝使用");
}

TEST(ProtectedFolders, ALinkedFolderIsRefusedEvenWhenItsTargetIsProtected) {
    zorl::test::TempDir tmp;
    const auto data = tmp.path() / L"zorl-cli";
    std::filesystem::create_directories(data / L"runtime");
    std::filesystem::create_directories(tmp.path() / L"elsewhere");
    const auto tun = data / L"tun";
    if (!::CreateSymbolicLinkW(tun.c_str(), (tmp.path() / L"elsewhere").c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY))
        GTEST_SKIP() << "no directory links here (Win32 " << ::GetLastError() << ")";
    const DWORD attributes = ::GetFileAttributesW(tun.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "wine does not report the link as a reparse point";
    StoredDescriptors stored;
    EXPECT_EQ(outcome(acl::ensure_data_dirs(data, stored.reader())),
              "配置目录 是 reparse point，拒绝使用");
}

// What the system would read from a folder's handle: the descriptor of the folder that handle
// holds, whatever now carries its name. A folder that holds the file "user-made" is one an
// ordinary user made (owned by the user, writable by Users); any other is as created. The
// first time `once_at` is asked for, the race is run first: it stands where a user switches a
// folder's name to another folder (wine makes no mount point) while the folder is checked.
struct HeldDescriptors {
    std::wstring once_at;
    std::function<void()> race;
    acl::DescriptorReader reader() {
        return [this](HANDLE folder, const std::filesystem::path& path) {
            if (race && path.filename() == once_at) std::exchange(race, {})();
            const bool user_made =
                zorl::base::open_child(folder, L"user-made", {.access = FILE_READ_ATTRIBUTES})
                    .has_value();
            const auto name = path.filename().wstring();
            return acl::descriptor_from_sddl(
                user_made ? L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;BU)"
                : name == L"logs" || name == L"state" ? acl::readable_by_users
                                                      : acl::administrators_only);
        };
    }
};

// Moves `from` to `to`, then `other` to `from`.
void switch_folders(const std::filesystem::path& from, const std::filesystem::path& to,
                    const std::filesystem::path& other) {
    ASSERT_TRUE(::MoveFileExW(from.c_str(), to.c_str(), 0)) << ::GetLastError();
    ASSERT_TRUE(::MoveFileExW(other.c_str(), from.c_str(), 0)) << ::GetLastError();
}

bool holds(const std::filesystem::path& folder, const wchar_t* name) {
    std::error_code ec;
    return std::filesystem::exists(folder / name, ec);
}

TEST(ProtectedFolders, TheFolderJudgedIsTheOneWhoseSecurityIsReadAndInWhichTheOthersAreMade) {
    const wchar_t* const inside[] = {L"runtime", L"tun", L"rules", L"logs", L"state"};
    {
        // A folder a user made, switched for a well-made one while it is checked: the user's
        // folder is the one judged, and refused.
        zorl::test::TempDir tmp;
        const auto data = tmp.path() / L"zorl-cli";
        std::filesystem::create_directories(data);
        tmp.write("zorl-cli/user-made", "");
        std::filesystem::create_directories(tmp.path() / L"well-made");
        HeldDescriptors held{
            L"zorl-cli",
            [&] { switch_folders(data, tmp.path() / L"users-own", tmp.path() / L"well-made"); }};
        EXPECT_EQ(outcome(acl::ensure_data_dirs(data, held.reader())),
                  owned_by_another("数据目录", data));
        ASSERT_FALSE(held.race);
        for (const wchar_t* name : inside) {
            EXPECT_FALSE(holds(tmp.path() / L"users-own", name)) << zorl::base::narrow(name);
            EXPECT_FALSE(holds(data, name)) << zorl::base::narrow(name);
        }
        EXPECT_EQ(outcome(acl::ensure_log_dir(data, held.reader())), "ok");  // the one now there
    }
    {
        // A well-made folder whose name is switched to another folder once it was checked:
        // the folders inside are made in the folder that was checked, none in the other.
        zorl::test::TempDir tmp;
        const auto data = tmp.path() / L"zorl-cli";
        std::filesystem::create_directories(tmp.path() / L"elsewhere");
        HeldDescriptors held{
            L"zorl-cli",
            [&] { switch_folders(data, tmp.path() / L"checked", tmp.path() / L"elsewhere"); }};
        EXPECT_EQ(outcome(acl::ensure_data_dirs(data, held.reader())), "ok");
        ASSERT_FALSE(held.race);
        for (const wchar_t* name : inside) {
            EXPECT_TRUE(holds(tmp.path() / L"checked", name)) << zorl::base::narrow(name);
            EXPECT_FALSE(holds(data, name)) << zorl::base::narrow(name);
        }
    }
}

TEST(ProtectedFolders, TheInstallersLogFolderIsMadeOnlyInADataFolderThatPassed) {
    {
        // A data folder an ordinary user made: refused, and nothing is made in it.
        zorl::test::TempDir tmp;
        const auto data = tmp.path() / L"zorl-cli";
        std::filesystem::create_directories(data);
        tmp.write("zorl-cli/user-made", "");
        HeldDescriptors held;
        EXPECT_EQ(outcome(acl::ensure_log_dir(data, held.reader())),
                  owned_by_another("数据目录", data));
        EXPECT_FALSE(holds(data, L"logs"));
    }
    {
        // The data folder's name switched to another folder after the data folder was made
        // and checked: "logs" is made in the folder that was checked.
        zorl::test::TempDir tmp;
        const auto data = tmp.path() / L"zorl-cli";
        std::filesystem::create_directories(tmp.path() / L"elsewhere");
        HeldDescriptors held{
            L"zorl-cli",
            [&] { switch_folders(data, tmp.path() / L"checked", tmp.path() / L"elsewhere"); }};
        EXPECT_EQ(outcome(acl::ensure_log_dir(data, held.reader())), "ok");
        ASSERT_FALSE(held.race);
        EXPECT_TRUE(holds(tmp.path() / L"checked", L"logs"));
        EXPECT_FALSE(holds(data, L"logs"));
    }
    {
        // A logs folder an ordinary user made in a good data folder is refused.
        zorl::test::TempDir tmp;
        const auto data = tmp.path() / L"zorl-cli";
        std::filesystem::create_directories(data / L"logs");
        tmp.write("zorl-cli/logs/user-made", "");
        HeldDescriptors held;
        EXPECT_EQ(outcome(acl::ensure_log_dir(data, held.reader())),
                  owned_by_another("日志目录", data / L"logs"));
    }
}

// The folder check's decisions on what a handle told, reparse tags included: wine makes no
// junction or symbolic link, so the facts stand in for one.
TEST(ProtectedFolders, AFolderThatIsAnyKindOfReparsePointIsRefused) {
    using zorl::base::EntryInfo;
    constexpr DWORD folder = FILE_ATTRIBUTE_DIRECTORY, reparse = FILE_ATTRIBUTE_REPARSE_POINT;
    const struct {
        const char* name;
        EntryInfo info;
        std::string expected;
    } cases[] = {
        {"real folder", {folder, 0}, "ok"},
        {"junction (mount point)",
         {folder | reparse, IO_REPARSE_TAG_MOUNT_POINT},
         "配置目录 是 reparse point，拒绝使用"},
        {"folder symbolic link",
         {folder | reparse, IO_REPARSE_TAG_SYMLINK},
         "配置目录 是 reparse point，拒绝使用"},
        {"another reparse tag",
         {folder | reparse, 0x9000001A},
         "配置目录 是 reparse point，拒绝使用"},
        {"the flag without a tag", {folder | reparse, 0}, "配置目录 是 reparse point，拒绝使用"},
        {"a tag without the flag",
         {folder, IO_REPARSE_TAG_MOUNT_POINT},
         "配置目录 是 reparse point，拒绝使用"},
        {"file", {FILE_ATTRIBUTE_ARCHIVE, 0}, "配置目录不是目录，拒绝使用"},
        {"file symbolic link", {reparse, IO_REPARSE_TAG_SYMLINK}, "配置目录不是目录，拒绝使用"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(acl::judge_folder(c.info, "配置目录")), c.expected) << c.name;
}

TEST(ProtectedFolders, FoldersMadeInsideTheDataFolderCarryTheirOwnDescriptors) {
    zorl::test::TempDir tmp;
    const auto data = tmp.path() / L"zorl-cli";
    StoredDescriptors stored;
    stored.by_name[L"logs"] = acl::readable_by_users;
    stored.by_name[L"state"] = acl::readable_by_users;
    const auto folders = acl::open_data_dirs(data, stored.reader());
    ASSERT_TRUE(folders) << folders.error();
    const auto dacl_of = [](HANDLE folder) {
        const auto descriptor = zorl::base::owner_and_dacl(folder);
        wchar_t* text = nullptr;
        if (!descriptor ||
            !::ConvertSecurityDescriptorToStringSecurityDescriptorW(
                descriptor->get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr))
            return std::string("<unreadable>");
        const std::string sddl = zorl::base::narrow(text);
        ::LocalFree(text);
        return sddl;
    };
    // Where the platform keeps the descriptor a folder is made with (wine keeps none).
    const auto probe = tmp.path() / L"probe";
    ASSERT_TRUE(acl::create_protected_dir(probe, "探测目录", acl::readable_by_users));
    const auto probed = zorl::base::open_no_follow(probe, acl::held_access);
    ASSERT_TRUE(probed);
    if (dacl_of(probed->get()).find(";;;BU)") == std::string::npos)
        GTEST_SKIP() << "no descriptor kept: " << dacl_of(probed->get());
    // Each is held as checked, with the descriptor it was made with.
    for (const auto* held : {&folders->runtime, &folders->tun, &folders->rules}) {
        ASSERT_TRUE(held->valid());
        const std::string dacl = dacl_of(held->get());
        EXPECT_NE(dacl.find("(A;OICI;FA;;;SY)"), std::string::npos) << dacl;
        EXPECT_EQ(dacl.find(";;;BU)"), std::string::npos) << dacl;
    }
    for (const auto* held : {&folders->logs, &folders->state}) {
        const std::string dacl = dacl_of(held->get());
        EXPECT_NE(dacl.find("(A;OICI;FA;;;SY)"), std::string::npos) << dacl;
        EXPECT_NE(dacl.find("(A;OICI;0x1200a9;;;BU)"), std::string::npos) << dacl;
    }
}

// The system's reader reads the folder a handle holds, not whatever carries its name by then:
// here a folder that grants Everyone full access (a state the platform keeps, unlike the
// descriptor a folder is created with).
TEST(ProtectedFolders, TheSystemsReaderReadsTheSecurityOfTheFolderHeld) {
    zorl::test::TempDir tmp;
    const auto checked = tmp.path() / L"zorl-cli";
    const auto open_to_all = tmp.path() / L"open-to-all";
    std::filesystem::create_directories(checked);
    std::filesystem::create_directories(open_to_all);
    const auto everyone = acl::descriptor_from_sddl(L"D:(A;OICI;FA;;;WD)(A;OICI;FA;;;SY)");
    ASSERT_TRUE(everyone);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(everyone->get(), &present, &dacl, &defaulted));
    ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(open_to_all.c_str()), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
              DWORD{ERROR_SUCCESS});
    // Whether the descriptor lets Everyone write, with its SDDL.
    const auto grants_everyone = [](const acl::DescriptorReader::Answer& read) {
        if (!read) return std::string("<unreadable: ") + std::to_string(read.error()) + ">";
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        ACL_SIZE_INFORMATION size{};
        if (!::GetSecurityDescriptorDacl(read->get(), &present, &dacl, &defaulted) || !dacl ||
            !::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation))
            return std::string("<no DACL>");
        std::uint8_t world[SECURITY_MAX_SID_SIZE];
        DWORD world_size = sizeof world;
        ::CreateWellKnownSid(WinWorldSid, nullptr, world, &world_size);
        bool writes = false;
        for (DWORD i = 0; i < size.AceCount; ++i) {
            void* ace = nullptr;
            if (!::GetAce(dacl, i, &ace)) continue;
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
                (allowed->Mask & acl::write_rights) &&
                ::EqualSid(const_cast<DWORD*>(&allowed->SidStart), world))
                writes = true;
        }
        wchar_t* text = nullptr;
        std::string sddl = "<unconvertible>";
        if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
                read->get(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
            sddl = zorl::base::narrow(text);
            ::LocalFree(text);
        }
        return std::string(writes ? "yes: " : "no: ") + sddl;
    };
    const acl::DescriptorReader system;
    ASSERT_FALSE(system);
    auto held = zorl::base::open_no_follow(checked, acl::held_access);
    ASSERT_TRUE(held);
    ASSERT_TRUE(grants_everyone(system(held->get(), checked)).starts_with("no: "));
    auto other = zorl::base::open_no_follow(open_to_all, acl::held_access);
    ASSERT_TRUE(other);
    ASSERT_TRUE(grants_everyone(system(other->get(), open_to_all)).starts_with("yes: "));
    other->reset();

    switch_folders(checked, tmp.path() / L"moved", open_to_all);
    EXPECT_TRUE(grants_everyone(system(held->get(), checked)).starts_with("no: "))
        << grants_everyone(system(held->get(), checked));
}

TEST(ProtectedFolders, UnreadableSecurityIsReportedWithTheReadersCode) {
    zorl::test::TempDir tmp;
    const acl::DescriptorReader denied = [](const std::filesystem::path&) {
        return std::expected<acl::Descriptor, DWORD>(std::unexpected(DWORD{ERROR_ACCESS_DENIED}));
    };
    EXPECT_EQ(outcome(acl::ensure_protected_dir(tmp.path() / L"x", "运行时目录",
                                                acl::administrators_only, denied)),
              "读取运行时目录的 ACL 失败（Win32 5）");
    EXPECT_EQ(outcome(acl::create_protected_dir(tmp.path() / L"no" / L"parent", "运行时目录",
                                                acl::administrators_only)),
              "创建运行时目录失败（Win32 3）");
}

}  // namespace
}  // namespace zorl_service
