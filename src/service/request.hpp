// The service side of the helper envelope: a request body becomes a request or the
// bad_request reply, and failures become replies with their code and message only.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "src/service/server_error.hpp"
#include "zorl-tun/protocol.hpp"

namespace zorl_service::protocol {

// A reply with ok false, the code and the message; no detail and no result.
zorl_tun::Response error_response(zorl_tun::TunErrorCode code, std::string message);
zorl_tun::Response error_response(const TunServerError& error);

// The request of a frame body, or the bad_request reply carrying the parser's refusal.
std::expected<zorl_tun::Request, zorl_tun::Response> read_request(std::string_view body);

}  // namespace zorl_service::protocol
