// The Windows session: the TUN session over the helper's named pipe.
#include <memory>
#include <string>

#include "zorl-tun/session.hpp"
#include "zorl-tun/windows/pipe_backend.hpp"

namespace zorl_tun {

std::shared_ptr<TunSession> TunSession::new_windows(std::shared_ptr<HelperRegistrar> registrar) {
    registrar.reset();
    return std::make_shared<TunSession>(new_windows_pipe(), std::string(WindowsPipeBackend::id));
}

}  // namespace zorl_tun
