// Named mutexes that only LocalSystem and the Administrators may open, and the check of who
// made one that existed already. A name in a shared namespace can be taken first by any
// process; such a mutex is trusted only when a privileged process made it.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/win.hpp"

namespace zorl_service::admin_mutex {

// Who owns a kernel object: its owner's SID text ("?" when it cannot be read) and whether
// that is LocalSystem, the Administrators or this process's own user `self` (acl::own_user_sid).
struct Owner {
    bool trusted = false;
    std::string sid = "?";
};
Owner owner_of(HANDLE object, const std::optional<std::wstring>& self);

// CreateMutexW (not initially owned) of `name`. A mutex made here is owned by this process's
// user and open to LocalSystem and the Administrators only. `error` is GetLastError of the
// call: ERROR_ALREADY_EXISTS when the mutex existed, the failure's code without a handle.
struct Created {
    zorl::base::Handle handle;
    DWORD error = ERROR_SUCCESS;
    // Set when the mutex existed already.
    std::optional<Owner> existing;
};
Created create(std::wstring_view name);

}  // namespace zorl_service::admin_mutex
