#include "base/win.hpp"

#include <gtest/gtest.h>

namespace zorl::base {
namespace {

TEST(Win32, HandlesCloseOnceAndMove) {
    Handle a(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(a.valid());
    const HANDLE raw = a.get();
    Handle b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    b.reset();
    EXPECT_FALSE(b.valid());
    DWORD flags = 0;
    EXPECT_FALSE(::GetHandleInformation(raw, &flags));  // closed
}

// A library or a function that cannot be had is an error value, and a call through it fails
// with that error in the function's own convention.
TEST(SystemLibrary, AMissingLibraryOrFunctionIsAnErrorNotACall) {
    struct Case {
        const wchar_t* file;
        const char* function;
        DWORD error;
    };
    const Case cases[] = {
        {L"zorl-no-such-library.dll", "GetCurrentProcessId", ERROR_MOD_NOT_FOUND},
        {L"kernel32.dll", "ZorlNoSuchFunction", ERROR_PROC_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SystemLibrary library(c.file);
        DWORD(WINAPI * fn)() = nullptr;
        EXPECT_FALSE(library.resolve(c.function, fn)) << c.function;
        EXPECT_EQ(fn, nullptr);
        EXPECT_EQ(library.error(), c.error);
        ::SetLastError(0);
        EXPECT_EQ(call_loaded(library.error(), fn, DWORD{0xFFFFFFFF}), 0xFFFFFFFFu);
        EXPECT_EQ(::GetLastError(), c.error);
    }
    SystemLibrary kernel(L"kernel32.dll");
    DWORD(WINAPI * pid)() = nullptr;
    ASSERT_TRUE(kernel.resolve("GetCurrentProcessId", pid));
    EXPECT_EQ(call_loaded(kernel.error(), pid, DWORD{0}), ::GetCurrentProcessId());
}

}  // namespace
}  // namespace zorl::base
