// A machine's network devices and the adapters they list, for the start's adapter steps:
// a device that is removed stops listing its adapter, as Windows does once the device has
// gone. Devices can refuse removal, the device list can refuse to open, and adapters can
// be listed that no device stands behind.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "src/service/adapter.hpp"

namespace zorl::test {

class FakeNetwork final : public zorl_service::wintun::DeviceSetup,
                          public zorl_service::wintun::AdapterView {
  public:
    struct Device {
        zorl_service::wintun::DeviceEntry entry;
        std::wstring adapter;     // the FriendlyName it lists while present; empty: none
        DWORD removal_error = 0;  // the Win32 code its removal fails with (0: removed)
        bool removed = false;
    };

    // A working sing-box TUN device listing the adapter `name` with the GUID `guid`.
    void add_tunnel(const std::wstring& name, const std::string& guid, DWORD removal_error = 0) {
        const std::scoped_lock lock(mutex_);
        devices_.push_back({{zorl::base::narrow(name), "sing-tun Tunnel", false, guid},
                            name,
                            removal_error,
                            false});
    }
    // A phantom sing-box TUN device (installed, not present).
    void add_phantom(const std::string& name) {
        const std::scoped_lock lock(mutex_);
        devices_.push_back({{name, "sing-tun Tunnel", true, std::nullopt}, L"", 0, false});
    }
    // An adapter listed without a device behind it (never goes by itself).
    void add_listed(const std::wstring& name, std::optional<std::string> guid = std::nullopt) {
        const std::scoped_lock lock(mutex_);
        stuck_.push_back({name, std::move(guid)});
    }
    void fail_open(DWORD code) {
        const std::scoped_lock lock(mutex_);
        open_error_ = code;
    }
    // The names of the devices removed, in order.
    std::vector<std::string> removed() const {
        const std::scoped_lock lock(mutex_);
        return removed_;
    }

    std::expected<std::unique_ptr<zorl_service::wintun::DeviceList>, DWORD> open() override {
        const std::scoped_lock lock(mutex_);
        if (open_error_) return std::unexpected(open_error_);
        return std::make_unique<List>(*this);
    }

    std::vector<zorl_service::wintun::Adapter> list() override {
        const std::scoped_lock lock(mutex_);
        std::vector<zorl_service::wintun::Adapter> out = stuck_;
        for (const auto& d : devices_)
            if (!d.removed && !d.adapter.empty() && !d.entry.phantom)
                out.push_back({d.adapter, d.entry.net_cfg_instance_id});
        return out;
    }

  private:
    struct List final : zorl_service::wintun::DeviceList {
        FakeNetwork& n;
        std::vector<Device> snapshot;
        explicit List(FakeNetwork& network) : n(network) {
            for (const auto& d : n.devices_)
                if (!d.removed) snapshot.push_back(d);
        }
        std::optional<zorl_service::wintun::DeviceEntry> at(std::uint32_t i) override {
            if (i >= snapshot.size()) return std::nullopt;
            return snapshot[i].entry;
        }
        std::expected<void, DWORD> remove(std::uint32_t i) override {
            const std::scoped_lock lock(n.mutex_);
            const Device& d = snapshot.at(i);
            if (d.removal_error) return std::unexpected(d.removal_error);
            for (auto& live : n.devices_)
                if (!live.removed && live.entry.friendly_name == d.entry.friendly_name)
                    live.removed = true;
            n.removed_.push_back(d.entry.friendly_name);
            return {};
        }
    };

    mutable std::mutex mutex_;
    std::vector<Device> devices_;
    std::vector<zorl_service::wintun::Adapter> stuck_;
    std::vector<std::string> removed_;
    DWORD open_error_ = 0;
};

}  // namespace zorl::test
