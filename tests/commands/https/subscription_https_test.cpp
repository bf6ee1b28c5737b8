// Import and refresh over real TLS: the link names the local TLS front, whose certificate the
// prefix trusts for the test, in front of a scripted plain server.
#include <gtest/gtest.h>

#include "src/commands/import_commands.hpp"
#include "src/commands/refresh.hpp"
#include "tests/commands/subscription_rig.hpp"
#include "tests/support/https_test_server.hpp"
#include "tests/update/https/tls_front.hpp"

namespace zorl_cli::commands {
namespace {

using zorl::test::Reply;

// The members depend on their order: the front needs the server's port and the trusted root needs
// the front's certificate. They are destroyed in reverse, so the front goes before the server
// behind it.
class SubscriptionHttps : public ::testing::Test {
  protected:
    zorl::test::HttpTestServer server;
    zorl::test::update::TlsFront front{server.port()};
    zorl::test::TrustedRoot trust{front.cert()};
    zorl::test::SubscriptionRig s;

    // link_to takes a host, so the scheme is cut off the front's address and the port stays in.
    std::string link() const {
        const std::string base = front.url("");
        return zorl::test::link_to(base.substr(std::string_view("https://").size()));
    }
};

TEST_F(SubscriptionHttps, ImportAndRefreshGoThroughTheSharedClient) {
    ASSERT_TRUE(trust.added());
    server.route(std::string(zorl::test::kProfilePath),
                 Reply::text(200, std::string(zorl::test::kTwoNodes)));
    // No downloader is passed here, so the import uses its default one and really speaks TLS to
    // the front.
    auto imported = import_url(s.rig.sink, s.state(), link());
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(imported->node_count, 2u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/v1/mobile/profile");
    EXPECT_TRUE(requests[0].header("authorization").value_or("").starts_with("Basic "));

    server.route(std::string(zorl::test::kProfilePath), Reply::text(401, ""));
    // A 401 on refresh is not an error of the call: the profile comes back with the failure in
    // sync_state and sync_error.
    auto refreshed = refresh_profile(s.state(), imported->id);
    ASSERT_TRUE(refreshed) << refreshed.error().message();
    EXPECT_EQ(refreshed->sync_state, SyncState::unauthorized);
    EXPECT_EQ(refreshed->sync_error, "链接已失效，回主客户端重新复制");
    EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace zorl_cli::commands
