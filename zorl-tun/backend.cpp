/*
 * Provides a stateless registrar stub for a platform without helper registration; the factory
 * returns a new shared instance on each call.
 */
#include "zorl-tun/backend.hpp"

namespace zorl_tun {

namespace {

// refresh is not overridden, so it still succeeds while register_helper and unregister fail.
class WindowsRegistrar final : public HelperRegistrar {
  public:
    std::string_view name() const override { return "unsupported"; }
    HelperStatus status() override { return HelperStatus::unsupported; }
    std::expected<void, RegistrarError> register_helper() override { return unsupported(); }
    std::expected<void, RegistrarError> unregister() override { return unsupported(); }

  private:
    static std::unexpected<RegistrarError> unsupported() {
        return std::unexpected(RegistrarError{"helper_missing", "这个平台上还不支持接管全部流量"});
    }
};

}  // namespace

std::shared_ptr<HelperRegistrar> HelperRegistrar::new_windows() {
    return std::make_shared<WindowsRegistrar>();
}

}  // namespace zorl_tun
