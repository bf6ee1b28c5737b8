#include "base/log.hpp"

#include <atomic>

namespace zorl::base::log {
namespace {

// The slot is written once and never cleared: the logger it holds lives to the end of
// the process, so readers need no lock.
std::atomic<Logger*> g_logger{nullptr};
std::atomic<LevelFilter> g_max_level{LevelFilter::off};

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::error:
            return "ERROR";
        case Level::warn:
            return "WARN";
        case Level::info:
            return "INFO";
        case Level::debug:
            return "DEBUG";
        case Level::trace:
            return "TRACE";
    }
    return "INFO";
}

bool set_logger(std::unique_ptr<Logger> logger) {
    if (!logger) return false;
    Logger* expected = nullptr;
    if (!g_logger.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) {
        return false;
    }
    logger.release();  // owned by the slot from now on
    return true;
}

Logger* logger() { return g_logger.load(std::memory_order_acquire); }

void set_max_level(LevelFilter filter) { g_max_level.store(filter, std::memory_order_relaxed); }

LevelFilter max_level() { return g_max_level.load(std::memory_order_relaxed); }

bool enabled(Level level) { return passes(level, max_level()) && logger() != nullptr; }

void write(Level level, std::string_view target, std::string_view message) noexcept {
    if (!passes(level, max_level())) return;
    Logger* sink = logger();
    if (sink == nullptr) return;
    try {
        sink->log(Record{level, target, message});
    } catch (...) {
        // The record is lost; logging never fails its caller.
    }
}

void flush() noexcept {
    Logger* sink = logger();
    if (sink == nullptr) return;
    try {
        sink->flush();
    } catch (...) {
    }
}

}  // namespace zorl::base::log
