#include "zorl-tun/identity.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zorl_tun {
namespace {

// The write-once cell. The record it points to is never freed: it lives as long as
// the process, so readers may keep references to its fields.
std::atomic<const Identity*> g_identity{nullptr};

[[noreturn]] void not_installed() {
    std::fputs(
        "zorl-tun: Identity 尚未注入。每个二进制都必须在任何 TUN/身份访问之前调用 "
        "zorl_tun::install(...)（主客户端：zorl_lib::run()；helper：run() 首句；service：main() "
        "首句）。\n",
        stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

std::expected<void, IdentityError> install(Identity record) {
    auto fresh = std::make_unique<const Identity>(std::move(record));
    const Identity* expected = nullptr;
    if (!g_identity.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
        return std::unexpected(IdentityError::already_installed);
    }
    fresh.release();  // now owned by the cell for the rest of the process
    return {};
}

namespace identity {

const Identity* get() { return g_identity.load(std::memory_order_acquire); }

const Identity& require() {
    const Identity* id = get();
    if (id == nullptr) not_installed();
    return *id;
}

std::string_view app_dir_name() { return require().app_dir_name; }
std::string_view pipe_name() { return require().pipe_name; }
std::string_view service_name() { return require().service_name; }
std::string_view program_dir_name() { return require().program_dir_name; }
std::string_view adapter_name() { return require().adapter_name; }
std::string_view singbox_sha256() { return require().singbox_sha256; }
std::string_view rules_sha256() { return require().rules_sha256; }
std::string_view wintun_sha256() { return require().wintun_sha256; }

}  // namespace identity

}  // namespace zorl_tun
