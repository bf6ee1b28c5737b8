// A Win32 error code captured as a value, with the place in the source that captured it.
// Light on purpose: no <windows.h>, so that domain headers can name it.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>

#include <fmt/format.h>

namespace zorl::base {

struct Win32Error {
    std::uint32_t code = 0;               // the DWORD of GetLastError or an LSTATUS
    std::source_location where{};         // where the failure was captured

    Win32Error() = default;
    Win32Error(std::uint32_t code, std::source_location where = std::source_location::current())
        : code(code), where(where) {}

    // Captures GetLastError(); call it right after the failing call.
    static Win32Error last(std::source_location where = std::source_location::current());

    // The system's message (FormatMessageW) without its trailing line break;
    // "error N" when the system has none.
    std::string message() const;
    // "{message} (os error {code})"
    std::string describe() const;
    // "file:line" of the capture (the source file with its folder), for log lines.
    std::string place() const;

    // Two errors are the same failure when their codes are.
    bool operator==(const Win32Error& other) const { return code == other.code; }
};

// The system's message for an error code.
std::string system_message(std::uint32_t code);

}  // namespace zorl::base

// In log lines an error names where it was captured: "{describe()} at {place()}". Texts shown
// to the user are built from describe() and carry no place.
template <>
struct fmt::formatter<zorl::base::Win32Error> : fmt::formatter<std::string> {
    auto format(const zorl::base::Win32Error& err, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(err.describe() + " at " + err.place(), ctx);
    }
};
