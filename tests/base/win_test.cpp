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

}  // namespace
}  // namespace zorl::base
