/*
 * Checks the clean-up of leftover tunnel devices and the lookups of network adapters without
 * touching the machine, by passing in-memory tables in place of the Windows views. TableDevices
 * stands in for the device list and records the removals asked for, those done and the lists
 * released; TableAdapters returns a fixed adapter listing and can make it vanish after a number of
 * calls. The tests fill a table, call one wintun function and compare both its result and what the
 * table recorded. The last test uses the real Windows views and relies on there being no tunnel
 * device.
 */
#include "src/service/adapter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace zorl_service {
namespace {

using namespace std::chrono_literals;
using wintun::DeviceEntry;

// A device table: each device with the Win32 code its removal fails with (0: removed).
struct TableDevice {
    DeviceEntry entry;
    DWORD removal_error = 0;
};

// Hands out lists that point back to this table, so the table must outlive them. Devices stay in
// the vector after a removal, which keeps the indexes steady while the code under test walks the
// list.
class TableDevices final : public wintun::DeviceSetup {
  public:
    std::vector<TableDevice> devices;
    // Non-zero makes open() fail with this code before any list exists.
    DWORD open_error = 0;
    std::vector<std::string> removed;    // names of the devices removed, in order
    std::vector<std::string> attempted;  // names of every removal asked for
    // Counted in the list's destructor, so a test can tell that the list was given back on the
    // early-return paths too.
    int lists_released = 0;

    std::expected<std::unique_ptr<wintun::DeviceList>, DWORD> open() override {
        if (open_error) return std::unexpected(open_error);
        return std::make_unique<List>(*this);
    }

  private:
    struct List final : wintun::DeviceList {
        TableDevices& t;
        explicit List(TableDevices& table) : t(table) {}
        ~List() override { ++t.lists_released; }
        std::optional<DeviceEntry> at(std::uint32_t i) override {
            // An empty result past the last device is what ends the caller's walk.
            if (i >= t.devices.size()) return std::nullopt;
            return t.devices[i].entry;
        }
        std::expected<void, DWORD> remove(std::uint32_t i) override {
            const auto& d = t.devices.at(i);
            // Recorded before the error is looked at, so a failed removal shows up in `attempted`
            // but not in `removed`.
            t.attempted.push_back(d.entry.friendly_name);
            if (d.removal_error) return std::unexpected(d.removal_error);
            t.removed.push_back(d.entry.friendly_name);
            return {};
        }
    };
};

class TableAdapters final : public wintun::AdapterView {
  public:
    std::vector<wintun::Adapter> adapters;
    int listings = 0;
    // A negative value keeps the adapters for good.
    int gone_after = -1;  // listings after which the adapters disappear
    std::vector<wintun::Adapter> list() override {
        ++listings;
        // The counter has already gone up here: with gone_after = 3, listings 1 to 3 return the
        // adapters and the 4th is empty.
        if (gone_after >= 0 && listings > gone_after) return {};
        return adapters;
    }
};

DeviceEntry device(std::string name, std::string description, bool phantom,
                   std::optional<std::string> id = std::nullopt) {
    return DeviceEntry{std::move(name), std::move(description), phantom, std::move(id)};
}

TEST(LeftoverAdapters, OnlyPhantomSingBoxDevicesAreRemoved) {
    TableDevices t;
    t.devices = {
        {device("zorl-cli-tun", "sing-tun Tunnel", false)},    // present and working
        {device("old tunnel", "Sing-Box TUN adapter", true)},  // phantom, marker in capitals
        {device("Ethernet", "Intel(R) Ethernet", true)},       // phantom of another program
        {device("sing-tun (2)", "", true)},                    // marker in the name
        {device("vpn", "OpenVPN TAP-Windows6", false)},
    };
    // The outer result tells whether the work succeeded, the bool inside whether there was
    // something to remove.
    const auto r = wintun::remove_leftover_adapters(t);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    // A device has to be phantom and also carry the marker, in its name or its description and in
    // either case. "old tunnel" qualifies by its description, "sing-tun (2)" by its name; the
    // phantom Ethernet device has no marker and the first device is present.
    EXPECT_EQ(t.removed, (std::vector<std::string>{"old tunnel", "sing-tun (2)"}));
    EXPECT_EQ(t.lists_released, 1);

    TableDevices none;
    none.devices = {{device("zorl-cli-tun", "sing-tun Tunnel", false)}};
    // With only a present device the answer is a successful false, and no removal is even tried.
    EXPECT_EQ(wintun::remove_leftover_adapters(none), false);
    EXPECT_TRUE(none.attempted.empty());
}

TEST(LeftoverAdapters, RemovalFailures) {
    struct Case {
        // Applies to device "a" alone; "b" would always be removed, so whether it was attempted
        // shows if the work went on after the error.
        DWORD first_error;
        std::expected<bool, std::string> expected;
        std::vector<std::string> attempted;
    };
    const Case cases[] = {
        // Already gone between the enumeration and the removal.
        {ERROR_NOT_FOUND, true, {"a", "b"}},
        {ERROR_INVALID_PARAMETER, true, {"a", "b"}},
        // Anything else ends the work at once; the rest is not tried.
        {ERROR_ACCESS_DENIED,
         std::unexpected(std::string("移除 Wintun 设备失败（Win32 5）")),
         {"a"}},
    };
    for (const Case& c : cases) {
        TableDevices t;
        t.devices = {{device("a", "sing-box", true), c.first_error},
                     {device("b", "sing-box", true)}};
        EXPECT_EQ(wintun::remove_leftover_adapters(t), c.expected) << c.first_error;
        EXPECT_EQ(t.attempted, c.attempted);
        // Holds for the access-denied case too, where the function returns in the middle of the
        // list.
        EXPECT_EQ(t.lists_released, 1);
    }
    TableDevices closed;
    // Code 5 is ERROR_ACCESS_DENIED; the message differs from that of a failed removal, so the two
    // steps can be told apart.
    closed.open_error = ERROR_ACCESS_DENIED;
    EXPECT_EQ(wintun::remove_leftover_adapters(closed),
              std::unexpected(std::string("打开网络设备列表失败（Win32 5）")));
}

TEST(LeftoverAdapters, RemoveByGuidMatchesTheInstanceIdWhetherPresentOrNot) {
    TableDevices t;
    t.devices = {
        {device("zorl-cli-tun", "sing-tun", false, "{ABCDEF01-2345-6789-ABCD-EF0123456789}")},
        {device("other", "sing-tun", true, "{00000000-2345-6789-ABCD-EF0123456789}")},
        {device("not ours", "Intel", false, "{abcdef01-2345-6789-abcd-ef0123456789}")},
        {device("no id", "sing-box", true)},
    };
    // The id matches without regard to case, and the device goes although it is present. "not
    // ours" has the same GUID but no marker in its name or description, so it stays; "no id" has
    // nothing to compare.
    EXPECT_EQ(wintun::remove_adapter_by_guid("{abcdef01-2345-6789-abcd-ef0123456789}", t), true);
    EXPECT_EQ(t.removed, std::vector<std::string>{"zorl-cli-tun"});
    // A copy of the table, which still lists the removed device, so the next call misses because
    // of its GUID and not because the device is gone.
    TableDevices u = t;
    u.removed.clear();
    // The last group is one digit short, and a near match must not remove anything.
    EXPECT_EQ(wintun::remove_adapter_by_guid("{abcdef01-2345-6789-abcd-ef012345678}", u), false);
    EXPECT_TRUE(u.removed.empty());
}

TEST(LeftoverAdapters, AdapterListingByExactName) {
    TableAdapters a;
    a.adapters = {{L"Ethernet", "{11111111-0000-0000-0000-000000000000}"},
                  {L"zorl-cli-tun", "{22222222-0000-0000-0000-000000000000}"},
                  {L"zorl-cli-tun", "{33333333-0000-0000-0000-000000000000}"},
                  {L"no-guid", std::nullopt}};
    EXPECT_TRUE(wintun::adapter_present("zorl-cli-tun", a));
    // Unlike the marker and GUID checks on devices, adapter names are compared with regard to
    // case.
    EXPECT_FALSE(wintun::adapter_present("ZORL-CLI-TUN", a));
    EXPECT_FALSE(wintun::adapter_present("zorl-tun", a));
    // Two adapters share this name; the first in the listing wins.
    EXPECT_EQ(wintun::adapter_guid("zorl-cli-tun", a), "{22222222-0000-0000-0000-000000000000}");
    // An adapter without a GUID and a missing adapter give the same empty result, so a caller that
    // must tell them apart needs adapter_present.
    EXPECT_EQ(wintun::adapter_guid("no-guid", a), std::nullopt);
    EXPECT_EQ(wintun::adapter_guid("missing", a), std::nullopt);
}

TEST(LeftoverAdapters, WaitAdapterGonePolls) {
    TableAdapters absent;
    EXPECT_TRUE(wintun::wait_adapter_gone("zorl-cli-tun", 5s, absent));
    // The listing comes before any pause, so an adapter that is already gone costs a single look.
    EXPECT_EQ(absent.listings, 1);

    TableAdapters leaving;
    leaving.adapters = {{L"zorl-cli-tun", std::nullopt}};
    leaving.gone_after = 3;
    EXPECT_TRUE(wintun::wait_adapter_gone("zorl-cli-tun", 5s, leaving));
    // Three listings still show the adapter and the fourth does not, which ends the wait long
    // before the 5 seconds are up.
    EXPECT_EQ(leaving.listings, 4);

    TableAdapters staying;
    staying.adapters = {{L"zorl-cli-tun", std::nullopt}};
    const auto t0 = std::chrono::steady_clock::now();
    // Running out of time is reported as false, and only after the full timeout has passed.
    EXPECT_FALSE(wintun::wait_adapter_gone("zorl-cli-tun", 500ms, staying));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
}

TEST(LeftoverAdapters, ForeignAdapterByTheNamesTable) {
    struct Case {
        std::string own;
        std::vector<std::wstring> listed;
        // Index into product_rows of the other product's adapter, or empty when none is found.
        std::optional<std::size_t> row;
    };
    const Case cases[] = {
        {"zorl-cli-tun", {L"zorl-tun"}, 0},
        {"zorl-cli-tun", {L"zorl-cli-tun"}, std::nullopt},
        {"zorl-tun", {L"zorl-cli-tun", L"zorl-tun"}, 1},
        {"zorl-tun", {L"zorl-tun"}, std::nullopt},
        {"other", {L"zorl-tun", L"zorl-cli-tun"}, std::nullopt},
    };
    for (const Case& c : cases) {
        TableAdapters a;
        for (const auto& name : c.listed) a.adapters.push_back({name, std::nullopt});
        const auto found = wintun::foreign_adapter(c.own, a);
        // The caller's own adapter never counts as foreign: "zorl-tun" with both names listed
        // finds row 1, and with only itself listed finds nothing. An own name that is not in the
        // table, such as "other", finds nothing even though both products' adapters are there.
        EXPECT_EQ(found ? std::optional<std::size_t>(found->row) : std::nullopt, c.row) << c.own;
    }
    // The row numbers expected above depend on this order of the table.
    EXPECT_EQ(wintun::product_rows[0].service_exe, "zorl-service.exe");
    EXPECT_EQ(wintun::product_rows[1].service_exe, "zorl-cli-service.exe");
}

// The Windows views under wine: no wintun device or adapter exists here.
TEST(LeftoverAdapters, ThisMachineHasNoTunAdapters) {
    // With no table passed, the functions work on the machine's own devices, so these results hold
    // only where no such device exists.
    const auto leftover = wintun::remove_leftover_adapters();
    ASSERT_TRUE(leftover) << leftover.error();
    EXPECT_FALSE(*leftover);
    const auto by_guid = wintun::remove_adapter_by_guid("{abcdef01-2345-6789-abcd-ef0123456789}");
    ASSERT_TRUE(by_guid) << by_guid.error();
    EXPECT_FALSE(*by_guid);
    EXPECT_FALSE(wintun::adapter_present("zorl-cli-tun"));
    EXPECT_EQ(wintun::adapter_guid("zorl-cli-tun"), std::nullopt);
    EXPECT_TRUE(wintun::wait_adapter_gone("zorl-cli-tun", 5s));
    EXPECT_EQ(wintun::foreign_adapter("zorl-cli-tun"), std::nullopt);
    // The listing itself works: every listed adapter has a name.
    for (const auto& a : wintun::system_adapters().list()) EXPECT_FALSE(a.friendly_name.empty());
}

}  // namespace
}  // namespace zorl_service
