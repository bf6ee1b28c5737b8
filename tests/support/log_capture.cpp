/*
 * Collects log records in memory through one logger that the whole process shares. LogCapture
 * holds no state of its own: each method goes through installed(), which sets up the logger on
 * first use. Captures alive at the same time therefore see the same records, and creating or
 * clearing one empties them for the others.
 */
#include "tests/support/log_capture.hpp"

#include <mutex>

#include <gtest/gtest.h>

namespace zorl::test {
namespace {

namespace log = zorl::base::log;

class CapturingLogger final : public log::Logger {
  public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void log(const log::Record& record) override {
        std::lock_guard lock(mutex_);
        records_.push_back({record.level, std::string(record.target), std::string(record.message)});
    }
    void flush() override {}

    std::vector<CapturedRecord> records() const {
        // Returns a copy made under the lock, so a test can walk it while other threads keep
        // logging.
        std::lock_guard lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<CapturedRecord> records_;
};

CapturingLogger* installed() {
    // Runs once per process, and a refusal by set_logger is remembered as null, so later calls
    // don't try again.
    static CapturingLogger* const logger = [] {
        auto owned = std::make_unique<CapturingLogger>();
        CapturingLogger* raw = owned.get();
        return log::set_logger(std::move(owned)) ? raw : nullptr;
    }();
    return logger;
}

}  // namespace

LogCapture::LogCapture() {
    if (installed() == nullptr) {
        ADD_FAILURE() << "another logger already took the process-wide slot";
        return;
    }
    log::set_max_level(log::LevelFilter::trace);
    clear();
}

std::vector<CapturedRecord> LogCapture::records() const {
    CapturingLogger* logger = installed();
    return logger ? logger->records() : std::vector<CapturedRecord>{};
}

std::vector<CapturedRecord> LogCapture::records_of(std::string_view target) const {
    std::vector<CapturedRecord> out;
    for (auto& r : records()) {
        // Moving is fine here, since records() returned a copy and the logger keeps its own
        // strings.
        if (r.target == target) out.push_back(std::move(r));
    }
    return out;
}

void LogCapture::clear() {
    if (CapturingLogger* logger = installed()) logger->clear();
}

}  // namespace zorl::test
