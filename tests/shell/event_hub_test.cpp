#include "src/shell/event_hub.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace {

using json = nlohmann::ordered_json;
using zorl_cli::shell::EventHub;
using zorl_cli::shell::PageChannel;

// A channel with counting handlers.
struct Counted {
    explicit Counted(std::size_t bound) : channel(bound) {
        channel.set_handlers([this] { ++ready; }, [this] { ++closes; });
    }
    PageChannel channel;
    int ready = 0;
    int closes = 0;
};

TEST(PageChannel, TakesExactlyItsBoundOfUnreadMessagesAndClosesOnTheNext) {
    for (const std::size_t bound : {std::size_t{1}, std::size_t{4}, std::size_t{256}}) {
        Counted c(bound);
        for (std::size_t i = 0; i < bound; ++i)
            ASSERT_TRUE(c.channel.push(std::to_string(i))) << bound << " #" << i;
        EXPECT_FALSE(c.channel.closed()) << bound;
        EXPECT_EQ(c.ready, static_cast<int>(bound));

        // A message taken makes room for exactly one more.
        EXPECT_EQ(c.channel.pop(), "0") << bound;
        EXPECT_TRUE(c.channel.push("again")) << bound;
        EXPECT_EQ(c.closes, 0) << bound;

        // One over the bound: the page is disconnected, its queue dropped, once.
        EXPECT_FALSE(c.channel.push("over")) << bound;
        EXPECT_TRUE(c.channel.closed()) << bound;
        EXPECT_EQ(c.closes, 1) << bound;
        EXPECT_EQ(c.channel.pop(), std::nullopt) << bound;
        EXPECT_FALSE(c.channel.push("later")) << bound;
        EXPECT_EQ(c.closes, 1) << bound;
        EXPECT_EQ(c.ready, static_cast<int>(bound) + 1) << bound;
    }
}

TEST(EventHub, APageTakes256UnreadEventsByDefaultAndIsDisconnectedByThe257th) {
    EventHub hub;
    auto page = hub.subscribe();
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(hub.emit("traffic-changed", json{{"n", i}}));
    EXPECT_FALSE(page->closed());
    EXPECT_EQ(hub.connected(), 1u);
    ASSERT_TRUE(hub.emit("traffic-changed", json{{"n", 256}}));
    EXPECT_TRUE(page->closed());
    EXPECT_EQ(hub.connected(), 0u);
}

TEST(EventHub, DropsAPageThatOverflowsAtOnceWhetherOrNotItIsUnsubscribed) {
    EventHub hub(3);
    // `stuck` never reads, `reader` takes every event as it comes; nobody unsubscribes.
    auto stuck = hub.subscribe();
    auto reader = hub.subscribe();
    std::vector<std::string> read;
    auto emit = [&](int n) {
        ASSERT_TRUE(hub.emit("connection-changed", json{{"n", n}}));
        while (auto m = reader->pop()) read.push_back(*m);
    };
    for (int n = 0; n < 3; ++n) emit(n);
    EXPECT_EQ(hub.connected(), 2u);

    // The emit that overflows `stuck` drops it from the hub right there.
    emit(3);
    EXPECT_TRUE(stuck->closed());
    EXPECT_EQ(hub.connected(), 1u);
    // The other page goes on, every event in order; a late unsubscribe of the dropped page
    // changes nothing.
    hub.unsubscribe(stuck);
    emit(4);
    EXPECT_EQ(hub.connected(), 1u);
    std::vector<std::string> expected;
    for (int n = 0; n <= 4; ++n)
        expected.push_back(
            fmt::format(R"({{"event":"connection-changed","payload":{{"n":{}}}}})", n));
    EXPECT_EQ(read, expected);

    // A page whose channel was closed some other way is dropped at the next emit as well.
    reader->close();
    emit(5);
    EXPECT_EQ(hub.connected(), 0u);
}

}  // namespace
