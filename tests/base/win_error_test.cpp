#include "base/win_error.hpp"

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/win.hpp"

namespace zorl::base {
namespace {

TEST(Win32, LastErrorCarriesTheSystemMessage) {
    FileHandle h(::CreateFileW(L"C:\\no\\such\\folder\\file.txt", GENERIC_READ, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr));
    const Win32Error err = Win32Error::last();
    EXPECT_FALSE(h.valid());
    EXPECT_EQ(err.code, static_cast<std::uint32_t>(ERROR_PATH_NOT_FOUND));
    EXPECT_FALSE(err.message().empty());
    EXPECT_NE(err.message().back(), '\n');
    EXPECT_EQ(err.describe(), err.message() + " (os error 3)");
}

TEST(Win32, ErrorsNameThePlaceThatCapturedThem) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    const int last_line = __LINE__ + 1;
    const Win32Error last = Win32Error::last();
    EXPECT_EQ(last.code, 5u);
    EXPECT_EQ(last.place(), "base/win_error_test.cpp:" + std::to_string(last_line));

    const int made_line = __LINE__ + 1;
    const Win32Error made{ERROR_INVALID_DATA};
    EXPECT_EQ(made.place(), "base/win_error_test.cpp:" + std::to_string(made_line));
    // A log line names the place; the text for the user does not.
    EXPECT_EQ(fmt::format("{}", made),
              made.describe() + " at base/win_error_test.cpp:" + std::to_string(made_line));
    EXPECT_EQ(made.describe().find("win_error_test"), std::string::npos);
    // The place is not part of the failure: equal codes are equal errors.
    EXPECT_EQ(made, Win32Error{ERROR_INVALID_DATA});
}

}  // namespace
}  // namespace zorl::base
