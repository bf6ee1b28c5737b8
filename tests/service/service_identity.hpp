// The identity the service tests install: the product's names with the digests of the
// stand-in kernel and the dummy driver library, taken when the tests were built.
#pragma once

#include <filesystem>

#include "service/runtime_digests.hpp"
#include "tests/support/test_identity.hpp"

namespace zorl::test {

inline const zorl_tun::Identity& use_service_identity() {
    auto id = zorl::test::test_identity();
    id.singbox_sha256 = ZORL_TEST_KERNEL_SHA256;
    id.wintun_sha256 = ZORL_TEST_DRIVER_SHA256;
    (void)zorl_tun::install(std::move(id));
    return zorl_tun::identity::require();
}

// The files an install folder's runtime folder holds in the tests.
inline std::filesystem::path kernel_file() { return std::filesystem::path(ZORL_TEST_KERNEL_FILE); }
inline std::filesystem::path driver_file() { return std::filesystem::path(ZORL_TEST_DRIVER_FILE); }

}  // namespace zorl::test
