#include <gtest/gtest.h>

#include "zorl-tun/backend.hpp"
#include "zorl-tun/windows/pipe_backend.hpp"

namespace zorl_tun {
namespace {

TEST(HelperRegistrar, TheWindowsStubSupportsNothing) {
    const auto registrar = HelperRegistrar::new_windows();
    EXPECT_EQ(registrar->name(), "unsupported");
    EXPECT_EQ(registrar->status(), HelperStatus::unsupported);
    const RegistrarError expected{"helper_missing", "这个平台上还不支持接管全部流量"};
    EXPECT_EQ(registrar->register_helper(), std::unexpected(expected));
    EXPECT_EQ(registrar->unregister(), std::unexpected(expected));
    EXPECT_TRUE(registrar->refresh().has_value());
}

}  // namespace
}  // namespace zorl_tun
