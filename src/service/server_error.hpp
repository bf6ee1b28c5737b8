// The service's error record: a protocol code and a Chinese message, answered to the
// client as a failed reply.
#pragma once

#include <string>

#include "zorl-tun/error.hpp"

namespace zorl_service {

struct TunServerError {
    zorl_tun::TunErrorCode code = zorl_tun::TunErrorCode::internal;
    std::string message;
    bool operator==(const TunServerError&) const = default;
};

}  // namespace zorl_service
