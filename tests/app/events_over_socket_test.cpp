// The connection hook's events as the page receives them over the page host's socket, with
// two publishers racing: the page ends on the manager's final state, never a stale one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "src/app/lifecycle.hpp"
#include "src/core/tun_identity.hpp"
#include "src/shell/event_hub.hpp"
#include "src/shell/page_host.hpp"
#include "tests/app/rig.hpp"
#include "tests/shell/raw_http.hpp"
#include "tests/support/sync.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace zorl_cli;
using namespace std::chrono_literals;

const std::string kSecret(64, 'a');

// The recording shell with its events going to a real hub.
class HubShell : public app_test::RecordingShell {
  public:
    EventSink& events() override { return hub; }
    shell::EventHub hub;
};

TEST(EventsOverSocket, RacingPublishersNeverLeaveThePageOnAStaleState) {
    tun_identity::install();
    HubShell shell;
    shell.run_spawned = true;  // tray icon jobs run by themselves
    zorl::test::TempDir dir;
    auto state = AppState::create(dir.path() / L"data", "com.example.zorl", dir.path() / L"k.exe");
    ASSERT_TRUE(state);
    auto app = std::make_shared<app::Application>(shell, app::Work{});
    app->set_state(*state);
    auto& manager = *(*state)->connection;
    manager.on_state_change(
        [app](const ConnectionSnapshot& s) { lifecycle::on_connection_changed(app, s); });

    shell::PageHostOptions options;
    options.secret = kSecret;
    options.invoke = [](std::string_view, const nlohmann::ordered_json&) -> shell::CommandResult {
        return nullptr;
    };
    auto host = shell::PageHost::start(shell.hub, std::move(options));
    ASSERT_TRUE(host) << host.error();
    const auto port = (*host)->port();
    shell_test::WsClient page(port, shell_test::page_headers(port, kSecret));
    ASSERT_EQ(page.status(), 101);
    ASSERT_TRUE(zorl::test::eventually([&] { return shell.hub.connected() == 1; }, 10s));

    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        zorl::test::Gate gate;
        std::thread a([&] {
            gate.wait();
            for (int i = 0; i < 40; ++i) {
                manager.set_state(ConnectionState::connecting("a"));
                manager.set_state(ConnectionState::connected("a", 7, "", fmt::format("a{}", i)));
            }
        });
        std::thread b([&] {
            gate.wait();
            for (int i = 0; i < 40; ++i) {
                manager.set_state(ConnectionState::disconnecting());
                manager.set_state(
                    ConnectionState::failed("KERNEL_EXITED", fmt::format("b{}", i), "", ""));
            }
        });
        gate.open();
        a.join();
        b.join();
        // Both publishers are done; a marker behind their last event ends the round.
        const auto final_state = manager.snapshot().to_json().dump();
        ASSERT_TRUE(shell.hub.emit("round-end", round));
        nlohmann::ordered_json last_state;
        for (;;) {
            const auto text = page.next_text(10s);
            ASSERT_TRUE(text);
            auto message = nlohmann::ordered_json::parse(*text);
            if (message["event"] == "round-end") {
                EXPECT_EQ(message["payload"], round);
                break;
            }
            if (message["event"] == "connection-changed") last_state = message["payload"];
        }
        EXPECT_EQ(last_state.dump(), final_state);
    }
    (*host)->stop();
    manager.shutdown();
    shell.join_running();  // before the hub, a member of the derived shell, goes away
}

}  // namespace
