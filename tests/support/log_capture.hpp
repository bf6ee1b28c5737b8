// A logger for tests: keeps every record that reaches the process-wide logging interface.
#pragma once

#include <string>
#include <vector>

#include "base/log.hpp"

namespace zorl::test {

struct CapturedRecord {
    zorl::base::log::Level level;
    std::string target;
    std::string message;

    bool operator==(const CapturedRecord&) const = default;
};

// Creating one installs the capturing logger as the process-wide logger (once per test
// program), lets every level through, and forgets what earlier tests logged. A test fails
// when another logger already took the process-wide slot.
class LogCapture {
  public:
    LogCapture();

    // Every record since this capture was created (or last cleared), in order.
    std::vector<CapturedRecord> records() const;
    // Records with this target, in order.
    std::vector<CapturedRecord> records_of(std::string_view target) const;
    void clear();
};

}  // namespace zorl::test
