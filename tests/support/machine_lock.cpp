/*
 * Lets test programs exclude each other through a locked byte of a file in a shared folder. The
 * constructor opens the file and polls for the lock until its limit passes, and the destructor
 * releases it. Failing to open or to lock is a test failure that leaves held_ false.
 */
#include "tests/support/machine_lock.hpp"

#include <windows.h>

#include <cwchar>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace zorl::test {

const std::filesystem::path& machine_shared_folder() {
    static const std::filesystem::path folder = [] {
        std::error_code ec;
        std::filesystem::path f = L"Z:\\tmp\\zorl-test-ports";
        // The error_code overload reports a missing folder as false instead of throwing.
        if (!std::filesystem::is_directory(L"Z:\\tmp", ec))
            f = std::filesystem::temp_directory_path() / L"zorl-test-ports";
        std::filesystem::create_directories(f, ec);
        return f;
    }();
    return folder;
}

std::chrono::milliseconds MachineLock::default_wait() {
    const auto value = zorl::base::environment_variable(L"ZORL_MACHINE_LOCK_WAIT_SECONDS");
    if (!value) return kUnregisteredLockWait;
    wchar_t* end = nullptr;
    const long seconds = std::wcstol(value->c_str(), &end, 10);
    // The whole text must be a number from 1 to 86400: "90" gives 90 seconds, while "90s", "0" and
    // an empty value fall back.
    if (end == value->c_str() || *end != L'\0' || seconds <= 0 || seconds > 86'400)
        return kUnregisteredLockWait;
    return std::chrono::seconds(seconds);
}

MachineLock::MachineLock(std::wstring_view name, std::chrono::milliseconds limit) {
    const auto path = machine_shared_folder() / (std::wstring(name) + L".lock");
    // Full sharing lets several programs have the file open at once, so they compete for the byte
    // lock and not for the open.
    file_ =
        zorl::base::FileHandle(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_) {
        ADD_FAILURE() << "cannot open the lock file " << zorl::base::narrow(path.wstring())
                      << ": Win32 " << ::GetLastError();
        return;
    }
    // Asked again and again rather than waited for, so that a wait that does not end is a
    // test failure instead of a hung test.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The zeroed offset and length 1 select byte 0, which can be locked even in an empty file.
        OVERLAPPED at{};
        if (::LockFileEx(file_.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                         &at)) {
            held_ = true;
            return;
        }
        // Checked after the attempt, so even a limit of zero tries once.
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "another test program held the lock " << zorl::base::narrow(path.wstring())
                  << " for " << limit.count() << " ms";
}

MachineLock::~MachineLock() {
    // The unlock names the same range as the lock and runs before file_ is destroyed, while the
    // handle is still open.
    if (held_) {
        OVERLAPPED at{};
        ::UnlockFileEx(file_.get(), 0, 1, 0, &at);
    }
}

}  // namespace zorl::test
