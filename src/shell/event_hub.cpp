/*
 * Fans events out to the connected pages through one bounded queue per page. `emit` serialises an
 * event once and pushes the same text into the subscribed channels; `on_ready` then signals the
 * page's connection to take it with `pop`. The hub's lock guards the list of channels, and each
 * channel's own lock guards its queue, closed flag and handlers. `emit` takes the hub's lock first
 * and a channel's second, so a handler, which runs under the channel's lock, must not call the hub
 * either.
 */
#include "src/shell/event_hub.hpp"

#include <algorithm>
#include <utility>

namespace zorl_cli::shell {

std::expected<std::string, std::string> event_message(std::string_view event,
                                                      const nlohmann::ordered_json& payload) {
    if (event.empty()) return std::unexpected(std::string("bad event name"));
    try {
        nlohmann::ordered_json message = nlohmann::ordered_json::object();
        message["event"] = std::string(event);
        message["payload"] = payload;
        return message.dump();
    } catch (const nlohmann::json::exception& e) {
        // Reached, for example, when a string in the payload is not valid UTF-8, which `dump`
        // rejects by throwing.
        return std::unexpected(std::string(e.what()));
    }
}

PageChannel::PageChannel(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}

bool PageChannel::push(std::string message) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    // With a bound of 2, a third push finds two messages waiting, drops them all and disconnects
    // the page.
    if (messages_.size() >= bound_) {
        close_locked();
        return false;
    }
    messages_.push_back(std::move(message));
    if (on_ready_) on_ready_();
    return true;
}

std::optional<std::string> PageChannel::pop() {
    std::lock_guard lock(mutex_);
    if (closed_ || messages_.empty()) return std::nullopt;
    auto message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

void PageChannel::close() {
    std::lock_guard lock(mutex_);
    close_locked();
}

void PageChannel::close_locked() {
    if (closed_) return;
    closed_ = true;
    messages_.clear();
    on_ready_ = {};
    if (on_close_) std::exchange(on_close_, {})();
}

bool PageChannel::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void PageChannel::set_handlers(std::function<void()> on_ready, std::function<void()> on_close) {
    std::lock_guard lock(mutex_);
    // The channel may have closed before the handlers arrive. They are then dropped without a call
    // to `on_close`, so the caller has to ask `closed()`.
    if (closed_) {
        on_ready_ = {};
        on_close_ = {};
        return;
    }
    on_ready_ = std::move(on_ready);
    on_close_ = std::move(on_close);
}

EventHub::EventHub(std::size_t queue_bound) : bound_(std::max<std::size_t>(queue_bound, 1)) {}

EventHub::~EventHub() { close_all(); }

std::expected<void, std::string> EventHub::emit(std::string_view event,
                                                const nlohmann::ordered_json& payload) {
    auto message = event_message(event, payload);
    if (!message) return std::unexpected(message.error());
    // Appending under the hub's lock keeps every page's events in one order, the order in
    // which the emits took the lock.
    std::lock_guard lock(mutex_);
    // `push` returns false for a page closed earlier or overflowing now; either way it leaves the
    // list here, and the other pages still get the event.
    std::erase_if(pages_, [&](const auto& page) { return !page->push(*message); });
    return {};
}

std::shared_ptr<PageChannel> EventHub::subscribe() {
    auto page = std::make_shared<PageChannel>(bound_);
    std::lock_guard lock(mutex_);
    pages_.push_back(page);
    return page;
}

void EventHub::unsubscribe(const std::shared_ptr<PageChannel>& channel) {
    {
        std::lock_guard lock(mutex_);
        std::erase(pages_, channel);
    }
    channel->close();
}

void EventHub::close_all() {
    std::vector<std::shared_ptr<PageChannel>> pages;
    {
        std::lock_guard lock(mutex_);
        // Taking the list out first lets the `on_close` handlers run without the hub's lock.
        pages.swap(pages_);
    }
    for (auto& page : pages) page->close();
}

// A channel closed directly through its own `close` still counts until an `emit`, `unsubscribe` or
// `close_all` removes it.
std::size_t EventHub::connected() const {
    std::lock_guard lock(mutex_);
    return pages_.size();
}

}  // namespace zorl_cli::shell
