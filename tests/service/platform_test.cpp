// What the service relies on from the platform, proved where the tests run.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.hpp"
#include "base/win.hpp"
#include "src/service/acl.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_service {
namespace {

// Under wine the descriptor is read back (owner and DACL), but it is not the one the
// folder was created with: the owner is wine's user and BA is replaced by that user, so
// the owner check refuses every folder. acl_test.cpp therefore reads stored descriptors
// through a reader of its own.
TEST(PlatformSpike, FolderDescriptorsFromSddlReadBackWithGetNamedSecurityInfo) {
    zorl::test::TempDir tmp;
    const auto dir = tmp.path() / L"protected";
    ASSERT_TRUE(acl::create_protected_dir(dir, "数据目录", acl::administrators_only));
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    acl::Descriptor owned(sd);
    ASSERT_NE(owner, nullptr);
    ASSERT_NE(dacl, nullptr);
    LPWSTR text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
        nullptr));
    const std::string read_back = zorl::base::narrow(text);
    ::LocalFree(text);
    RecordProperty("read_back", read_back);
    // The SYSTEM grant survives; the rest is what the platform made of it.
    EXPECT_NE(read_back.find("(A;OICI;FA;;;SY)"), std::string::npos) << read_back;
    const bool owner_admitted = acl::is_admin_sid(owner);
    RecordProperty("owner_admitted", owner_admitted ? "yes" : "no");
    const auto verdict = acl::ensure_protected_dir(dir, "数据目录", acl::administrators_only);
    EXPECT_EQ(verdict.has_value(), owner_admitted) << read_back;
}

TEST(PlatformSpike, CancelSynchronousIoEndsABlockingPipeRead) {
    HANDLE read_raw = nullptr, write_raw = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_raw, &write_raw, nullptr, 0));
    zorl::base::Handle read_end(read_raw), write_end(write_raw);
    std::atomic<DWORD> thread_id{0};
    std::atomic<int> result{-1};
    std::atomic<DWORD> error{0};
    std::thread reader([&] {
        thread_id = ::GetCurrentThreadId();
        char buf[16];
        DWORD n = 0;
        const BOOL ok = ::ReadFile(read_end.get(), buf, sizeof(buf), &n, nullptr);
        error = ok ? 0 : ::GetLastError();
        result = ok ? 1 : 0;
    });
    while (thread_id == 0) ::Sleep(1);
    zorl::base::Handle thread(::OpenThread(THREAD_TERMINATE, FALSE, thread_id));
    ASSERT_TRUE(thread);
    // Cancel until the read has begun and ended.
    for (int i = 0; i < 100 && result == -1; ++i) {
        ::CancelSynchronousIo(thread.get());
        ::Sleep(20);
    }
    reader.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

TEST(PlatformSpike, NamedMutexInTheGlobalNamespace) {
    const std::wstring name = L"Global\\ZorlSpike-" + std::to_wstring(::GetCurrentProcessId());
    zorl::base::Handle first(::CreateMutexW(nullptr, FALSE, name.c_str()));
    ASSERT_TRUE(first) << ::GetLastError();
    zorl::base::Handle second(::CreateMutexW(nullptr, FALSE, name.c_str()));
    ASSERT_TRUE(second);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(::WaitForSingleObject(first.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // Another thread sees it owned.
    DWORD other = 0;
    std::thread([&] { other = ::WaitForSingleObject(second.get(), 0); }).join();
    EXPECT_EQ(other, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(::ReleaseMutex(first.get()));
}

}  // namespace
}  // namespace zorl_service
