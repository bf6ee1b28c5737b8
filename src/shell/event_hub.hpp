// Core events to the connected pages, and each page's queue of outgoing messages.
//
// Each connected page has a queue of its own with a fixed bound, which carries both the
// events and the answers to the page's calls. `emit` only formats the message and appends
// it to the queues, so it never waits for a page; a page whose queue is full (it does not
// read fast enough) is disconnected and catches up through its own start-up reads when it
// connects again. Nothing is kept for a page that is not connected.
#pragma once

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

// One connected page's outgoing messages, in the order they were pushed. Pushed from any
// thread; taken by the page's connection.
class PageChannel {
  public:
    explicit PageChannel(std::size_t bound);

    // Appends a message; false when the page is disconnected, now because its queue
    // overflowed, or before.
    bool push(std::string message);
    // The oldest message not yet taken; none when the queue is empty or the page is
    // disconnected.
    std::optional<std::string> pop();
    // Disconnects the page: its queue is dropped and nothing more is accepted.
    void close();
    bool closed() const;

    // `on_ready` runs after each accepted push, `on_close` once when the page is
    // disconnected (by `close` or by an overflow). Both run on the pushing or closing thread
    // under the channel's lock: they must only hand the work on (post it), never wait or
    // call back into the channel. `set_handlers({}, {})` clears them before what they refer
    // to goes away.
    void set_handlers(std::function<void()> on_ready, std::function<void()> on_close);

  private:
    void close_locked();

    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::deque<std::string> messages_;
    bool closed_ = false;
    std::function<void()> on_ready_;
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
    std::shared_ptr<PageChannel> subscribe();
    // A page went away.
    void unsubscribe(const std::shared_ptr<PageChannel>& channel);
    // Disconnects every page (the host is stopping).
    void close_all();

    std::size_t connected() const;

  private:
    std::size_t bound_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<PageChannel>> pages_;
};

// The message that carries one event to the page: {"event": name, "payload": payload}; an
// error text when the payload cannot be serialised.
std::expected<std::string, std::string> event_message(std::string_view event,
                                                      const nlohmann::ordered_json& payload);

}  // namespace zorl_cli::shell
