/*
 * Guards the shared state pointer with one mutex; a caller's copy outlives a later replacement.
 */
#include "src/app/application.hpp"

namespace zorl_cli::app {

std::shared_ptr<AppState> Application::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void Application::set_state(std::shared_ptr<AppState> state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
}

}  // namespace zorl_cli::app
