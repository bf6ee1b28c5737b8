// The folder checks. Wine neither keeps the descriptor a folder is created with nor
// reports SYSTEM/Administrators ownership (see platform_test.cpp), so the ACE walk is
// tested on descriptors built in memory from SDDL, and the folder checks read a folder's
// descriptor through a reader that gives what Windows would store.
#include "src/service/acl.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_service {
namespace {

acl::Result check_sddl(std::wstring_view sddl, std::string_view label = "规则目录") {
    auto sd = acl::descriptor_from_sddl(sddl);
    if (!sd) return std::unexpected("SDDL refused: " + std::to_string(sd.error()));
    return acl::check_descriptor(sd->get(), label);
}

std::string outcome(const acl::Result& r) { return r ? "ok" : r.error(); }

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
    for (const Case& c : cases)
        EXPECT_EQ(outcome(check_sddl(c.sddl)), c.expected) << zorl::base::narrow(c.sddl);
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
        std::string expected;
    };
    const Case cases[] = {
        {"user-owned data folder", L"zorl-cli", L"O:BUD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
         "数据目录的所有者不是 SYSTEM/Administrators，拒绝使用"},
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
        EXPECT_EQ(outcome(acl::ensure_data_dirs(data, stored.reader())), c.expected) << c.name;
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
    EXPECT_EQ(outcome(acl::ensure_log_dir(data)), "日志目录被同名文件占用，拒绝使用");
    EXPECT_EQ(*zorl::base::read_file(data / L"logs"), "not a folder");

    zorl::test::TempDir other;
    other.write("zorl-cli", "a file");
    EXPECT_EQ(outcome(acl::ensure_log_dir(other.path() / L"zorl-cli")),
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
