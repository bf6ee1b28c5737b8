// Helpers of the self-update tests: the signed packages the build made
// (tests/fixtures/update_packages), a recording event sink and a scripted updater.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "src/core/events.hpp"
#include "src/update/updater.hpp"

namespace zorl::test::update {

// The folder of the signed test packages, as this program sees it.
inline std::string packages_dir() { return "Z:" ZORL_TEST_HOST_BUILD_DIR "/test-update"; }

// Throws when the file cannot be opened, so a missing package shows up with its path and not as a
// failed signature later on.
inline std::string read_package_file(std::string_view name) {
    const std::string path = packages_dir() + "/" + std::string(name);
    // Binary mode, because text mode on Windows would alter line ends and a signature covers the
    // exact bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path + " (built by update_test_packages)");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

inline std::string b64(std::string_view s) {
    return zorl::base::base64::encode(
        std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// The updater settings' form of a key file and a signature file: base64 of the file.
inline std::string key_b64(std::string_view name = "key.pub") {
    // The whole file is encoded, its comment line included, not just the line with the key.
    return b64(read_package_file(name));
}
inline std::string sig_b64(std::string_view name) { return b64(read_package_file(name)); }

struct Emitted {
    std::string event;
    nlohmann::ordered_json payload;
};

// Events arrive on the manager's threads and are read on the test's, so events_ is only touched
// under mutex_.
class RecordingSink final : public zorl_cli::EventSink {
  public:
    std::expected<void, std::string> emit(std::string_view event,
                                          const nlohmann::ordered_json& payload) override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), payload});
        }
        // Notifies after the lock is gone, so a woken waiter can take the mutex at once.
        cv_.notify_all();
        // The event has been stored by now, so wait_for and named find it even when the emit
        // reports failure.
        if (fail_) return std::unexpected("window is gone");
        return {};
    }
    std::vector<Emitted> events() const {
        std::lock_guard lock(mutex_);
        // Returns a copy, so a caller can go through it while further events come in.
        return events_;
    }
    std::vector<Emitted> named(std::string_view event) const {
        std::vector<Emitted> out;
        for (auto& e : events()) {
            if (e.event == event) out.push_back(e);
        }
        return out;
    }
    // Waits until an event of that name has been emitted.
    bool wait_for(std::string_view event,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        // The predicate looks at everything recorded so far, so an event emitted before the call
        // is found at once. It reads events_ directly because the mutex is already held, and
        // events() would lock it again. The result is false when the limit passes.
        return cv_.wait_for(lock, limit, [&] {
            for (auto& e : events_) {
                if (e.event == event) return true;
            }
            return false;
        });
    }
    // Call it before anything emits; the flag is not covered by the mutex.
    void fail_emits() { fail_ = true; }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Emitted> events_;
    bool fail_ = false;
};

// An updater whose steps the test scripts.
class ScriptedUpdater final : public zorl_cli::update::Updater {
  public:
    using Release = zorl_cli::update::Release;
    // A step left unset has a default: check finds no release, while download and install return
    // an error.
    std::function<std::expected<std::optional<Release>, std::string>()> on_check;
    std::function<std::expected<std::vector<std::uint8_t>, std::string>(
        const Release&, const zorl_cli::update::ChunkCallback&)>
        on_download;
    std::function<std::expected<void, std::string>(const Release&, std::span<const std::uint8_t>)>
        on_install;
    // Counted on entry, before the script runs, so a step that blocks, fails or throws is counted
    // too.
    int checks = 0, downloads = 0, installs = 0;

    std::expected<std::optional<Release>, std::string> check() override {
        ++checks;
        return on_check ? on_check() : std::optional<Release>();
    }
    std::expected<std::vector<std::uint8_t>, std::string> download(
        const Release& r, const zorl_cli::update::ChunkCallback& cb) override {
        ++downloads;
        return on_download ? on_download(r, cb) : std::unexpected(std::string("no download"));
    }
    std::expected<void, std::string> install(const Release& r,
                                             std::span<const std::uint8_t> p) override {
        ++installs;
        return on_install ? on_install(r, p) : std::unexpected(std::string("no install"));
    }
};

}  // namespace zorl::test::update
