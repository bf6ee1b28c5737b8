// What a test build's zorl-cli-service.exe does differently, shared with the end-to-end
// tests that run it: its own service and pipe names, the stand-in runtime's digests, the
// folder descriptors as Windows would store them (wine keeps none), and controller ports
// drawn above the host's ephemeral range (which wine hands out for port 0).
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>

#include "base/random.hpp"
#include "src/service/acl.hpp"
#include "src/service/tun_server.hpp"
#include "zorl-tun/identity.hpp"

namespace zorl::test {

inline void apply_service_test_identity(zorl_tun::Identity& id) {
    id.service_name = e2e_service_name;
    id.pipe_name = e2e_pipe_name;
    id.singbox_sha256 = e2e_kernel_sha256;
    id.wintun_sha256 = e2e_driver_sha256;
}

// The descriptor each data folder is created with, as Windows keeps it.
inline std::expected<zorl_service::acl::Descriptor, DWORD> stored_descriptor(
    const std::filesystem::path& folder) {
    const auto name = folder.filename().wstring();
    return zorl_service::acl::descriptor_from_sddl(name == L"logs" || name == L"state"
                                                       ? zorl_service::acl::readable_by_users
                                                       : zorl_service::acl::administrators_only);
}

inline std::expected<std::uint16_t, zorl_service::TunServerError> e2e_controller_port() {
    for (int i = 0; i < 200; ++i) {
        const auto port = static_cast<std::uint16_t>(61000 + zorl::base::random_u32() % 4536);
        if (zorl_service::server::port_free(port)) return port;
    }
    return std::unexpected(zorl_service::TunServerError{zorl_tun::TunErrorCode::internal,
                                                        "分配回环端口失败：没有空闲端口"});
}

}  // namespace zorl::test
