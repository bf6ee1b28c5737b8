// AppError: the one error record of the desktop client.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/win_error.hpp"
#include "src/core/events.hpp"

namespace zorl_cli {

class AppError {
  public:
    // `code` must be constant text (a literal or a constant of the program).
    static AppError make(std::string_view code, std::string message);
    static AppError not_found(std::string message);
    // A file-system failure: INTERNAL, "读写本地文件失败：{system text}".
    static AppError from_io(const std::error_code& ec);
    static AppError from_io(const zorl::base::Win32Error& err);

    AppError with_reason(std::string reason) &&;
    AppError with_hint(std::string hint) &&;
    AppError with_reason(std::string reason) const&;
    AppError with_hint(std::string hint) const&;

    std::string_view code() const { return code_; }
    const std::string& message() const { return message_; }
    const std::string& reason() const { return reason_; }
    const std::string& hint() const { return hint_; }

    // The display text: the message alone.
    const std::string& what() const { return message_; }

    // {"code","message","reason","hint"}, all four always present, in this order.
    nlohmann::ordered_json to_json() const;
    std::string to_json_text() const;

    bool operator==(const AppError&) const = default;

  private:
    AppError(std::string_view code, std::string message)
        : code_(code), message_(std::move(message)) {}

    std::string_view code_;
    std::string message_;
    std::string reason_;
    std::string hint_;
};

// The text of a system error as the user reads it: an error of the Windows category gets the
// system's own message in UTF-8 (error_code::message() gives it in the ANSI code page);
// other categories their own text.
std::string system_text(const std::error_code& ec);

// The text of a caught exception as the user reads it: what() with the system's UTF-8 message
// in place of a Windows system error's ANSI one (a file-system error names its paths in
// UTF-8); any other exception its what().
std::string exception_text(const std::exception& e);

// Tells the user about a failure of background work: sends "action-error" with the record's
// JSON form to every page. A failure to deliver is dropped without a trace.
void emit_action_error(EventSink& app, const AppError& record);

namespace codes {
inline constexpr std::string_view internal = "INTERNAL";
inline constexpr std::string_view not_found = "NOT_FOUND";
inline constexpr std::string_view invalid_argument = "INVALID_ARGUMENT";
inline constexpr std::string_view autostart_failed = "AUTOSTART_FAILED";
inline constexpr std::string_view config_invalid = "CONFIG_INVALID";
inline constexpr std::string_view config_forbidden = "CONFIG_FORBIDDEN";
inline constexpr std::string_view no_nodes = "NO_NODES";
inline constexpr std::string_view kernel_check_failed = "KERNEL_CHECK_FAILED";
}  // namespace codes

}  // namespace zorl_cli
