// Events from the client's core to the page. The shell that hosts the page implements
// the sink; the core only names the event and gives its payload.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorl_cli {

class EventSink {
  public:
    virtual ~EventSink() = default;
    // Sends `event` with `payload` to every page of the application; an error text when
    // the shell could not deliver it.
    virtual std::expected<void, std::string> emit(std::string_view event,
                                                  const nlohmann::ordered_json& payload) = 0;
};

}  // namespace zorl_cli
