#include "src/shell/event_hub.hpp"

#include <algorithm>
#include <utility>

namespace zorl_cli::shell {

std::expected<std::string, std::string> sse_frame(std::string_view event,
                                                  const nlohmann::ordered_json& payload) {
    // An event name is one line; a compact dump has no line breaks (they are escaped).
    if (event.empty() || event.find_first_of("\r\n") != std::string_view::npos)
        return std::unexpected(std::string("bad event name"));
    std::string data;
    try {
        data = payload.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    std::string frame;
    frame.reserve(event.size() + data.size() + 16);
    frame.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
    return frame;
}

std::optional<std::string> EventSubscription::next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [&] { return closed_ || !frames_.empty(); });
    if (closed_ || frames_.empty()) return std::nullopt;
    auto frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
}

bool EventSubscription::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void EventSubscription::set_on_close(std::function<void()> on_close) {
    std::lock_guard lock(mutex_);
    on_close_ = std::move(on_close);
}

bool EventSubscription::push(const std::string& frame, std::size_t bound) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (frames_.size() >= bound) {
        closed_ = true;
        frames_.clear();
        if (on_close_) std::exchange(on_close_, {})();
        ready_.notify_all();
        return false;
    }
    frames_.push_back(frame);
    ready_.notify_one();
    return true;
}

void EventSubscription::close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    frames_.clear();
    if (on_close_) std::exchange(on_close_, {})();
    ready_.notify_all();
}

EventHub::EventHub(std::size_t queue_bound) : bound_(std::max<std::size_t>(queue_bound, 1)) {}

EventHub::~EventHub() { close_all(); }

std::expected<void, std::string> EventHub::emit(std::string_view event,
                                                const nlohmann::ordered_json& payload) {
    auto frame = sse_frame(event, payload);
    if (!frame) return std::unexpected(frame.error());
    // Appending under the hub's lock keeps every page's frames in one order, the order
    // in which the emits took the lock.
    std::lock_guard lock(mutex_);
    std::erase_if(pages_, [&](const auto& page) { return !page->push(*frame, bound_); });
    return {};
}

std::shared_ptr<EventSubscription> EventHub::subscribe() {
    auto page = std::make_shared<EventSubscription>();
    std::lock_guard lock(mutex_);
    pages_.push_back(page);
    return page;
}

void EventHub::unsubscribe(const std::shared_ptr<EventSubscription>& subscription) {
    {
        std::lock_guard lock(mutex_);
        std::erase(pages_, subscription);
    }
    subscription->close();
}

void EventHub::close_all() {
    std::vector<std::shared_ptr<EventSubscription>> pages;
    {
        std::lock_guard lock(mutex_);
        pages.swap(pages_);
    }
    for (auto& page : pages) page->close();
}

std::size_t EventHub::connected() const {
    std::lock_guard lock(mutex_);
    return pages_.size();
}

}  // namespace zorl_cli::shell
