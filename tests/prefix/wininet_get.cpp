/*
 * Sends one GET through WinINet with the user's preconfigured proxy settings and returns nothing
 * about its outcome, so a caller has to judge by what its servers recorded.
 */
#include <windows.h>
#include <wininet.h>

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"
#include "base/win.hpp"

namespace zorl::test {

void get_with_wininet_user_proxy(const std::string& url) {
    zorl::base::UniqueHandle<HINTERNET, ::InternetCloseHandle, nullptr> inet(
        ::InternetOpenW(L"control", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    ASSERT_TRUE(inet.valid());
    // Milliseconds; set before the URL is opened so that an unresponsive proxy cannot hold up the
    // test.
    DWORD limit = 2000;
    ::InternetSetOptionW(inet.get(), INTERNET_OPTION_CONNECT_TIMEOUT, &limit, sizeof(limit));
    ::InternetSetOptionW(inet.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &limit, sizeof(limit));
    zorl::base::UniqueHandle<HINTERNET, ::InternetCloseHandle, nullptr> file(::InternetOpenUrlW(
        inet.get(), zorl::base::widen(url).c_str(), nullptr, 0,
        INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_UI, 0));
}

}  // namespace zorl::test
