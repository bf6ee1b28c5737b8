// Core events to the connected pages, as Server-Sent Events frames.
//
// Each connected page has a queue of its own with a fixed bound. `emit` only formats the
// frame and appends it to the queues, so it never waits for a page; a page whose queue is
// full (it does not read fast enough) is disconnected and catches up through its own
// start-up reads when it connects again. Nothing is kept for a page that is not connected.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/events.hpp"

namespace zorl_cli::shell {

// One connected page's queue of frames.
class EventSubscription {
  public:
    // The next frame ("event: ...\ndata: ...\n\n"); none when the page was disconnected
    // (its queue overflowed or the hub closed it), or when `wait` passed with no frame
    // (then `closed()` tells the two apart).
    std::optional<std::string> next(std::chrono::milliseconds wait);
    bool closed() const;
    // Called once, from the thread that disconnects the page, to break off its stream
    // (for example by shutting its socket down); cleared with `set_on_close({})` before
    // the stream's resources go away.
    void set_on_close(std::function<void()> on_close);

  private:
    friend class EventHub;
    bool push(const std::string& frame, std::size_t bound);  // false: overflowed, now closed
    void close();

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> frames_;
    bool closed_ = false;
    std::function<void()> on_close_;
};

class EventHub : public EventSink {
  public:
    static constexpr std::size_t default_queue_bound = 256;

    explicit EventHub(std::size_t queue_bound = default_queue_bound);
    ~EventHub() override;

    std::expected<void, std::string> emit(std::string_view event,
                                          const nlohmann::ordered_json& payload) override;

    // A page connects; it receives every event emitted from now on.
    std::shared_ptr<EventSubscription> subscribe();
    // A page went away.
    void unsubscribe(const std::shared_ptr<EventSubscription>& subscription);
    // Disconnects every page (the host is stopping).
    void close_all();

    std::size_t connected() const;

  private:
    std::size_t bound_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<EventSubscription>> pages_;
};

// One Server-Sent Events frame; an error text when the payload cannot be serialised.
std::expected<std::string, std::string> sse_frame(std::string_view event,
                                                  const nlohmann::ordered_json& payload);

}  // namespace zorl_cli::shell
