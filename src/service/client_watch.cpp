#include "src/service/client_watch.hpp"

#include <windows.h>

#include <system_error>

namespace zorl_service {

void ClientWatch::cancel() {
    const std::scoped_lock lock(mutex_);
    if (thread_.joinable()) {
        ::SetEvent(wake_.get());
        thread_.join();
    }
    wake_.reset();
    active_ = false;
}

void ClientWatch::watch(zorl::base::Handle client, std::move_only_function<void()> on_exit) {
    cancel();
    const std::scoped_lock lock(mutex_);
    zorl::base::Handle wake(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Without an event the watch could not be ended, and without a thread it cannot run:
    // the session is then ended by the next start or stop instead.
    if (!wake) return;
    try {
        thread_ = std::thread([wake = wake.get(), client = std::move(client),
                               on_exit = std::move(on_exit)]() mutable {
            const HANDLE handles[] = {client.get(), wake};
            const DWORD waited = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
            client.reset();
            if (waited == WAIT_OBJECT_0) on_exit();
        });
    } catch (const std::system_error&) {
        return;
    }
    wake_ = std::move(wake);
    active_ = true;
}

int ClientWatch::running() const {
    const std::scoped_lock lock(mutex_);
    return active_ ? 1 : 0;
}

}  // namespace zorl_service
