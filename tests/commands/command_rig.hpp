// A real AppState in a temporary data folder and an event sink that records what is sent.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/core/events.hpp"
#include "src/profiles/store.hpp"
#include "src/state/app_state.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"

namespace zorl::test {

class RecordingSink : public zorl_cli::EventSink {
  public:
    std::expected<void, std::string> emit(std::string_view event,
                                          const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload);
        return {};
    }
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

struct CommandRig {
    TempDir dir;
    RecordingSink sink;
    std::shared_ptr<zorl_cli::AppState> state;

    // `kernel`: the sing-box the state runs (a missing file by default).
    explicit CommandRig(std::filesystem::path kernel = {}) {
        // The helper's status (settings_get, the TUN session) reads the product identity.
        use_test_identity();
        auto made = zorl_cli::AppState::create(dir.path() / L"data", "com.example.zorl",
                                               kernel.empty() ? dir.path() / L"sing-box.exe"
                                                              : kernel);
        if (!made) {
            ADD_FAILURE() << made.error().message();
        } else {
            state = std::move(*made);
        }
    }

    const zorl_cli::ProfileStore& store() const { return state->profiles; }

    // A file profile stored through the store; `config` (when given) as its profile.json.
    zorl_cli::Profile add(std::string id, std::string name, std::int64_t created_at,
                          std::optional<std::string> config = std::nullopt) {
        zorl_cli::Profile p;
        p.id = std::move(id);
        p.name = std::move(name);
        p.source = zorl_cli::FileSource{"profiles/" + p.id + "/profile.json", "mine.json"};
        p.created_at = created_at;
        if (config) {
            EXPECT_TRUE(zorl_cli::store::write_config(store(), p.id, *config));
        }
        EXPECT_TRUE(zorl_cli::store::put(store(), p));
        return p;
    }
};

}  // namespace zorl::test
