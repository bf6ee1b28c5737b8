// Leftover TUN adapters: finding the sing-box TUN devices that a killed kernel or a lost
// power left behind, and removing them. The device-setup view (all network-class devices,
// present or not) and the IP-helper view (the listed adapters) are small interfaces: the
// Windows ones call SetupAPI, the configuration manager and GetAdaptersAddresses; the
// tests drive the removal logic through tables of devices.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorl_service::wintun {

// One network-class device.
struct DeviceEntry {
    std::string friendly_name;  // SPDRP_FRIENDLYNAME, empty when missing or too long
    std::string description;    // SPDRP_DEVICEDESC, the same
    bool phantom = false;       // installed but not present (CM_PROB_PHANTOM or no devnode)
    // The driver key's "NetCfgInstanceId" (REG_SZ of 2 to 4096 bytes), when readable.
    std::optional<std::string> net_cfg_instance_id;
};

// An open list of all network-class devices; released on destruction.
class DeviceList {
  public:
    virtual ~DeviceList() = default;
    // The device at `index`, or none past the last one.
    virtual std::optional<DeviceEntry> at(std::uint32_t index) = 0;
    // Removes the device at `index`: the class installer's DIF_REMOVE, and when that fails
    // SetupDiRemoveDevice; the Win32 code of the latter when both fail.
    virtual std::expected<void, DWORD> remove(std::uint32_t index) = 0;
};

// The device-setup view.
class DeviceSetup {
  public:
    virtual ~DeviceSetup() = default;
    // The list, or the Win32 code of SetupDiGetClassDevsW.
    virtual std::expected<std::unique_ptr<DeviceList>, DWORD> open() = 0;
};

// One adapter of the IP-helper view.
struct Adapter {
    std::wstring friendly_name;
    std::optional<std::string> adapter_name;  // the GUID text in braces
};

// The IP-helper view.
class AdapterView {
  public:
    virtual ~AdapterView() = default;
    // The listed adapters; empty when the listing fails.
    virtual std::vector<Adapter> list() = 0;
};

// The views of this machine.
DeviceSetup& system_devices();
AdapterView& system_adapters();

// Whether the device's texts carry "sing-tun" or "sing-box" (ASCII case ignored).
bool has_device_marker(const DeviceEntry& device);

// Removes every phantom sing-box TUN device. True when at least one was found.
// Errors: "打开网络设备列表失败（Win32 {}）", "移除 Wintun 设备失败（Win32 {}）".
std::expected<bool, std::string> remove_leftover_adapters(DeviceSetup& devices = system_devices());

// Removes every sing-box TUN device (present or not) whose NetCfgInstanceId is `guid`
// (ASCII case ignored). True when at least one was found. Errors as above.
std::expected<bool, std::string> remove_adapter_by_guid(std::string_view guid,
                                                        DeviceSetup& devices = system_devices());

// Whether an adapter with exactly this FriendlyName is listed.
bool adapter_present(std::string_view name, AdapterView& adapters = system_adapters());

// The AdapterName of the first listed adapter with this FriendlyName.
std::optional<std::string> adapter_guid(std::string_view name,
                                        AdapterView& adapters = system_adapters());

// Polls every 200 ms until the adapter is no longer listed (true) or `limit` has passed
// with it still listed (false).
bool wait_adapter_gone(std::string_view name, std::chrono::milliseconds limit,
                       AdapterView& adapters = system_adapters());

// The row of the two products' names table whose tunnel is up.
struct ForeignProduct {
    std::size_t row = 0;
    std::string_view adapter_name;
    std::string_view service_exe;
    bool operator==(const ForeignProduct&) const = default;
};
inline constexpr ForeignProduct product_rows[] = {
    {0, "zorl-tun", "zorl-service.exe"},
    {1, "zorl-cli-tun", "zorl-cli-service.exe"},
};

// The other product whose adapter is listed, judged from this service's adapter name.
std::optional<ForeignProduct> foreign_adapter(std::string_view own_adapter_name,
                                              AdapterView& adapters = system_adapters());

}  // namespace zorl_service::wintun
