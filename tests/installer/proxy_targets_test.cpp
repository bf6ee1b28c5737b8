// Which ProxyServer texts point only at this machine, and at which ports.
#include <gtest/gtest.h>

#include "src/installer/proxy_cleanup.hpp"

namespace zorl_cli::sysproxy {
namespace {

using T = LoopbackTarget;

TEST(LoopbackTargets, EveryEntryMustBeALoopbackLiteralWithAPort) {
    const struct {
        const char* text;
        std::optional<std::vector<T>> targets;
    } cases[] = {
        {"127.0.0.1:7890", std::vector{T{false, 7890}}},
        {"  LOCALHOST:7890 ", std::vector{T{false, 7890}}},
        {"::1:7890", std::vector{T{true, 7890}}},
        {"[::1]:7890", std::vector{T{true, 7890}}},
        {"127.0.0.1:+80", std::vector{T{false, 80}}},
        {"127.0.0.1:7890;", std::vector{T{false, 7890}}},
        // Per-protocol lists: every port, each once.
        {"http=127.0.0.1:7890;https=127.0.0.1:7891;socks=localhost:7890",
         std::vector{T{false, 7890}, T{false, 7891}}},
        {"http = [::1] : 1080", std::vector{T{true, 1080}}},
        // Another tool's proxy somewhere in the list, or a host that only contains a loopback name.
        {"http=127.0.0.1:7890;https=proxy.example:8080", std::nullopt},
        {"proxy.localhost.example:8080", std::nullopt},
        {"127.0.0.1.example:8080", std::nullopt},
        {"127.0.0.2:8080", std::nullopt},
        {"10.0.0.1:8080", std::nullopt},
        {"http://127.0.0.1:7890", std::nullopt},
        // What cannot be parsed is not touched.
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:+", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1:7890;;localhost:1", std::nullopt},
        {"=127.0.0.1:7890", std::nullopt},
        {";", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loopback_targets(c.text), c.targets) << c.text;
        EXPECT_EQ(is_loopback_proxy(c.text), c.targets.has_value()) << c.text;
    }
}

}  // namespace
}  // namespace zorl_cli::sysproxy
