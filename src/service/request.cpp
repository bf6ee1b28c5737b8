/*
 * Turns failures into protocol replies, so that the error side of read_request can be sent to the
 * client as it stands.
 */
#include "src/service/request.hpp"

namespace zorl_service::protocol {

zorl_tun::Response error_response(zorl_tun::TunErrorCode code, std::string message) {
    zorl_tun::Response r;
    r.ok = false;
    // The reply carries the code as text, not as the enum's number.
    r.code = std::string(zorl_tun::to_text(code));
    r.message = std::move(message);
    return r;
}

zorl_tun::Response error_response(const TunServerError& error) {
    return error_response(error.code, error.message);
}

std::expected<zorl_tun::Request, zorl_tun::Response> read_request(std::string_view body) {
    auto request = zorl_tun::protocol::parse_request(body);
    if (!request)
        return std::unexpected(
            error_response(zorl_tun::TunErrorCode::bad_request, std::move(request.error())));
    // Only parsing is decided here; acting on the request is left to the caller.
    return std::move(*request);
}

}  // namespace zorl_service::protocol
