// The background subscription refresh: an hourly pass over the subscription profiles, and a
// pass after each new connection for the profiles whose last refresh failed. Both refresh
// one profile at a time through commands::refresh_profile, tell the page of each refreshed
// profile with "sync-changed", and log every outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <stop_token>
#include <string_view>

#include "base/task.hpp"
#include "src/core/error.hpp"
#include "src/core/events.hpp"
#include "src/profiles/profile.hpp"
#include "src/state/app_state.hpp"

namespace zorl_cli::autosync {

enum class Selection {
    periodic,       // subscriptions in any state but unauthorized
    after_connect,  // subscriptions whose last refresh failed
};

// Whether a pass with this selection refreshes the profile. File profiles never.
bool picks(Selection selection, const Profile& profile);

// How a pass refreshes one profile; commands::refresh_profile unless a test says otherwise.
using Refresher = std::function<std::expected<Profile, AppError>(AppState&, std::string_view)>;

// One pass: nothing when the state is quitting; else every picked profile of the index, in
// order, refreshed one after the other. A failure of one profile never stops the pass.
void pass(EventSink& app, AppState& state, Selection selection = Selection::periodic,
          const Refresher& refresh = {});

// The time the schedule runs on.
struct Clock {
    std::function<zorl::base::Deadline()> now;
    // Sleeps until the deadline; false when stopped first.
    std::function<bool(zorl::base::Deadline, std::stop_token)> sleep_until;
};
Clock steady_clock();

struct Schedule {
    std::chrono::steady_clock::duration first_delay = std::chrono::seconds(3);
    std::chrono::steady_clock::duration period = std::chrono::seconds(3600);
    std::chrono::steady_clock::duration after_connect_delay = std::chrono::seconds(5);
    Clock clock = steady_clock();
    // One pass of the schedule; empty: autosync::pass with the schedule's selection.
    std::function<void(Selection)> pass;
};

// The periodic task: 3 s, a pass, then a pass every 3600 s counted from the end of the first
// pass. A pass that runs past the next tick is followed at once by the missed ones, until
// the schedule has caught up. Runs until the stop token is stopped (the process's end).
void run(EventSink& app, AppState& state, std::stop_token stop = {}, const Schedule& schedule = {});

// The task the connection hook starts on entering `connected`: 5 s, then one pass over the
// failed subscriptions.
void pass_after_connect(EventSink& app, AppState& state, std::stop_token stop = {},
                        const Schedule& schedule = {});

// The connection hook's flag: true only for the first `connected` state after any other, so
// that one after-connect task starts per connection however often `connected` is published.
class ConnectWatch {
  public:
    bool on_state(bool connected) {
        if (!connected) {
            entered_.store(false);
            return false;
        }
        return !entered_.exchange(true);
    }

  private:
    std::atomic<bool> entered_{false};
};

}  // namespace zorl_cli::autosync
