#include "src/proxy/port.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <winsock2.h>

#include <set>
#include <vector>

namespace zorl_cli::port {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A listener on 127.0.0.1 that holds its port until it goes out of scope.
class Listener {
  public:
    explicit Listener(std::uint16_t port) {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
        started_ = true;
        s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = ::htons(port);
        addr.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        ok_ = s_ != INVALID_SOCKET &&
              ::bind(s_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(s_, 1) == 0;
        int len = sizeof addr;
        if (ok_ && ::getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ::ntohs(addr.sin_port);
    }
    ~Listener() {
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
        if (started_) ::WSACleanup();
    }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

  private:
    bool started_ = false;
    SOCKET s_ = INVALID_SOCKET;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

// A probe that records what it was asked and calls the given ports taken.
struct ScriptedProbe {
    std::set<std::uint16_t> taken{};
    std::vector<std::uint16_t> tested{};
    PortProbe probe() {
        return [this](std::uint16_t p) {
            tested.push_back(p);
            return !taken.contains(p);
        };
    }
};

TEST(PickMixed, GivesTheFirstFreePortOfTheRangeInOrder) {
    ScriptedProbe probe{.taken = {17890}};
    EXPECT_EQ(pick_mixed(17890, 17899, probe.probe()), 17891);
    EXPECT_THAT(probe.tested, ElementsAre(17890, 17891));

    ScriptedProbe all_taken;
    for (std::uint16_t p = 17890; p <= 17899; ++p) all_taken.taken.insert(p);
    EXPECT_EQ(pick_mixed(17890, 17899, all_taken.probe()), std::nullopt);
    EXPECT_EQ(all_taken.tested.size(), 10u);
}

TEST(PickMixed, SinglePortRangeAndReversedRange) {
    ScriptedProbe single;
    EXPECT_EQ(pick_mixed(17895, 17895, single.probe()), 17895);
    EXPECT_THAT(single.tested, ElementsAre(17895));

    ScriptedProbe reversed;
    EXPECT_EQ(pick_mixed(17899, 17890, reversed.probe()), std::nullopt);
    EXPECT_TRUE(reversed.tested.empty());

    // The top of the 16-bit range ends the scan rather than wrapping around.
    ScriptedProbe top{.taken = {65535}};
    EXPECT_EQ(pick_mixed(65535, 65535, top.probe()), std::nullopt);
}

TEST(PickMixed, RealSocketsSkipAPortThatIsListenedOn) {
    Listener held(0);
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(is_free(held.port()));
    EXPECT_EQ(pick_mixed(held.port(), held.port()), std::nullopt);

    const std::uint16_t port = os_assigned();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(is_free(port));
    EXPECT_EQ(pick_mixed(port, port), port);
}

TEST(ControlOffset, IsTheHighHalfOfTheProductAndRedrawsInTheBiasedZone) {
    // x × 10001 with a low half above 0x9C43FFFF is drawn again.
    std::vector<std::uint32_t> draws = {0xFFFFFFFFu, 0x80000000u};
    std::size_t i = 0;
    const auto draw = [&] { return draws[i++]; };
    // 0xFFFFFFFF × 10001 = 0x2710_FFFF_D8EF: low half 0xFFFFD8EF, rejected.
    // 0x80000000 × 10001 = 0x1388_8000_0000: low half 0x80000000, accepted: 5000.
    EXPECT_EQ(control_offset(draw), 5000u);
    EXPECT_EQ(i, 2u);

    const auto zero = [] { return 0u; };
    EXPECT_EQ(control_offset(zero), 0u);
    // The largest accepted draw gives 10000.
    std::uint32_t last = 0xFFFFFFFFu;
    while ((static_cast<std::uint64_t>(last) * 10001) % (1ull << 32) > 0x9C43FFFFu) --last;
    EXPECT_EQ(control_offset([&] { return last; }), 10000u);
}

TEST(PickControl, ScansUpwardWrapsAndSkipsTheMixedRange) {
    // Start at 25000 (offset 10000), taken: the next candidate tested is 15000.
    ScriptedProbe wrap{.taken = {25000}};
    EXPECT_EQ(pick_control(10000, wrap.probe()), 15000);
    EXPECT_THAT(wrap.tested, ElementsAre(25000, 15000));

    // 25000 itself can be given.
    ScriptedProbe top;
    EXPECT_EQ(pick_control(10000, top.probe()), 25000);

    // The mixed range is passed over without a test, even when free.
    ScriptedProbe mixed{.taken = {17889}};
    EXPECT_EQ(pick_control(2889, mixed.probe()), 17900);
    EXPECT_THAT(mixed.tested, ElementsAre(17889, 17900));
}

TEST(PickControl, GivesNoneAfterEveryCandidateAndNeverAMixedPort) {
    ScriptedProbe none;
    for (std::uint32_t p = 15000; p <= 25000; ++p) none.taken.insert(static_cast<std::uint16_t>(p));
    EXPECT_EQ(pick_control(1234, none.probe()), std::nullopt);
    EXPECT_EQ(none.tested.size(), 9991u);
    for (const auto p : none.tested) EXPECT_FALSE(p >= 17890 && p <= 17899) << p;

    for (int i = 0; i < 20; ++i) {
        const auto port = pick_control();
        ASSERT_TRUE(port.has_value());
        EXPECT_GE(*port, 15000);
        EXPECT_LE(*port, 25000);
        EXPECT_FALSE(*port >= 17890 && *port <= 17899);
    }
}

TEST(OsAssigned, GivesAPortOtherThanTheOneToAvoid) {
    const std::uint16_t p = os_assigned();
    ASSERT_NE(p, 0);
    for (int i = 0; i < 10; ++i) {
        const std::uint16_t q = os_assigned_other_than(p);
        EXPECT_NE(q, p);
        EXPECT_NE(q, 0);
    }

    // The system giving p or 0 ten times gives p + 1, in 16 bits.
    std::vector<std::uint16_t> script = {0, 7, 0, 7, 0, 7, 0, 7, 0, 7, 9};
    std::size_t i = 0;
    EXPECT_EQ(os_assigned_other_than(7, [&] { return script[i++]; }), 8);
    EXPECT_EQ(i, 10u);
    EXPECT_EQ(os_assigned_other_than(65535, [] { return std::uint16_t{65535}; }), 0);
    // The first acceptable port ends the tries.
    std::vector<std::uint16_t> quick = {7, 0, 4321};
    i = 0;
    EXPECT_EQ(os_assigned_other_than(7, [&] { return quick[i++]; }), 4321);
}

TEST(ConnectPorts, NoFreePortIsPortUnavailableWithTheTextOfTheStepThatFoundNone) {
    struct Case {
        const char* name;
        std::set<std::uint16_t> taken;
        const char* message;  // empty: success
        const char* hint;
        std::uint16_t mixed;
        std::uint16_t control;
    };
    std::set<std::uint16_t> mixed_all;
    for (std::uint16_t p = 17890; p <= 17899; ++p) mixed_all.insert(p);
    std::set<std::uint16_t> control_all;
    for (std::uint32_t p = 15000; p <= 25000; ++p)
        if (p < 17890 || p > 17899) control_all.insert(static_cast<std::uint16_t>(p));
    const Case cases[] = {
        {"both found", {17890}, "", "", 17891, 15001},
        {"mixed range taken", mixed_all, "17890–17899 端口段都被占用了",
         "关掉占用端口的程序后重试。", 0, 0},
        {"controller ports taken", control_all, "找不到可用的控制端口", "稍后重试。", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProbe probe{.taken = c.taken};
        probe.taken.insert(15000);
        const auto ports = pick_connect_ports(probe.probe(), 0);
        if (*c.message == 0) {
            ASSERT_TRUE(ports.has_value());
            EXPECT_EQ(ports->mixed, c.mixed);
            EXPECT_EQ(ports->control, c.control);
            continue;
        }
        ASSERT_FALSE(ports.has_value());
        EXPECT_EQ(ports.error().code(), "PORT_UNAVAILABLE");
        EXPECT_EQ(ports.error().message(), c.message);
        EXPECT_EQ(ports.error().reason(), "");
        EXPECT_EQ(ports.error().hint(), c.hint);
    }

    // The controller port is looked for only after a mixed port was found.
    ScriptedProbe none{.taken = mixed_all};
    ASSERT_FALSE(pick_connect_ports(none.probe(), 0).has_value());
    EXPECT_EQ(none.tested.size(), 10u);
}

}  // namespace
}  // namespace zorl_cli::port
