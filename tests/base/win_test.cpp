#include "base/win.hpp"

#include <gtest/gtest.h>

namespace zorl::base {
namespace {

TEST(Win32, LastErrorCarriesTheSystemMessage) {
    FileHandle h(::CreateFileW(L"C:\\no\\such\\folder\\file.txt", GENERIC_READ, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    const Win32Error err = Win32Error::last();
    EXPECT_FALSE(h.valid());
    EXPECT_EQ(err.code, static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(err.message().empty());
    EXPECT_NE(err.message().back(), '\n');
    EXPECT_EQ(err.describe(), err.message() + " (os error 3)");
}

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

TEST(Win32, ArgumentQuotingFollowsTheCRuntimeRules) {
    EXPECT_EQ(quote_argument(L"/flushdns"), L"/flushdns");
    EXPECT_EQ(quote_argument(L""), L"\"\"");
    EXPECT_EQ(quote_argument(L"a b"), L"\"a b\"");
    EXPECT_EQ(quote_argument(L"a\"b"), L"a\\\"b");
    EXPECT_EQ(quote_argument(L"C:\\dir with space\\"), L"\"C:\\dir with space\\\\\"");
    EXPECT_EQ(quote_argument(L"C:\\dir\\"), L"C:\\dir\\");
}

}  // namespace
}  // namespace zorl::base
