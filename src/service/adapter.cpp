/*
 * Finds and removes leftover TUN devices through SetupAPI and answers questions about adapters by
 * name through the IP helper. Both removal functions hand a predicate to remove_matching, which
 * opens one device list, notes the indexes that match and then removes them through that same
 * list. The name queries take a new listing on each call and compare friendly names exactly, so
 * their answers hold only for that moment. The logic reaches Windows through the DeviceSetup and
 * AdapterView it is given, with the system ones as defaults.
 */
#include <winsock2.h>

#include "src/service/adapter.hpp"

#include <cfgmgr32.h>
#include <iphlpapi.h>
#include <setupapi.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/registry.hpp"
#include "base/system_api.hpp"
#include "base/text.hpp"
#include "base/win.hpp"
#include "src/service/paths.hpp"

namespace zorl_service::wintun {

namespace {

// The network adapter device class.
const GUID net_class = {
    0x4d36e972, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Works on bytes and without a locale: 'S' (83) becomes 83 - 65 + 97 = 115, 's', while the bytes
// of multi-byte UTF-8 characters lie outside A to Z and stay as they are.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Owns the set it is given and destroys it once, at the end. An index has meaning only within this
// set, so one found with at() belongs to remove() on the same object.
class SetupDeviceList final : public DeviceList {
  public:
    explicit SetupDeviceList(HDEVINFO set) : set_(set) {}
    ~SetupDeviceList() override { ::SetupDiDestroyDeviceInfoList(set_); }

    std::optional<DeviceEntry> at(std::uint32_t index) override {
        SP_DEVINFO_DATA data{};
        // SetupAPI checks the structure's size field and fails the call when it is not set.
        data.cbSize = sizeof(data);
        // The caller's loop has no count to go by: the empty result is what ends it.
        if (!::SetupDiEnumDeviceInfo(set_, index, &data)) return std::nullopt;
        DeviceEntry entry;
        entry.friendly_name = property(data, SPDRP_FRIENDLYNAME);
        entry.description = property(data, SPDRP_DEVICEDESC);
        ULONG status = 0, problem = 0;
        const CONFIGRET cr = ::CM_Get_DevNode_Status(&status, &problem, data.DevInst, 0);
        // A device that is not present shows up in one of two ways: a devnode with the phantom
        // problem code, or no devnode at all. Any other failure of the status query leaves the
        // flag false, so remove_leftover_adapters passes over that device.
        entry.phantom =
            (cr == CR_SUCCESS && problem == CM_PROB_PHANTOM) || cr == CR_NO_SUCH_DEVINST;
        entry.net_cfg_instance_id = instance_id(data);
        return entry;
    }

    std::expected<void, DWORD> remove(std::uint32_t index) override {
        SP_DEVINFO_DATA data{};
        data.cbSize = sizeof(data);
        if (!::SetupDiEnumDeviceInfo(set_, index, &data)) return std::unexpected(::GetLastError());
        SP_REMOVEDEVICE_PARAMS params{};
        // This is the size of the header alone; the size of the whole structure goes to
        // SetupDiSetClassInstallParamsW. InstallFunction has to name the same DIF code as the
        // installer call that follows.
        params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
        params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
        // Global scope takes the device out of all hardware profiles, not just the current one.
        params.Scope = DI_REMOVEDEVICE_GLOBAL;
        params.HwProfile = 0;
        // The installer runs only once its parameters are stored. A failure of either step falls
        // through to the direct removal below, whose error is then the one reported.
        if (::SetupDiSetClassInstallParamsW(set_, &data, &params.ClassInstallHeader,
                                            sizeof(params)) &&
            ::SetupDiCallClassInstaller(DIF_REMOVE, set_, &data))
            return {};
        if (::SetupDiRemoveDevice(set_, &data)) return {};
        return std::unexpected(::GetLastError());
    }

  private:
    std::string property(SP_DEVINFO_DATA& data, DWORD which) {
        // Room for 512 UTF-16 units, passed to the call as 1024 bytes. A longer value makes the
        // call fail instead of being cut, so the caller sees empty text and not half a name.
        wchar_t buffer[512] = {};
        DWORD type = 0, size = 0;
        if (!::SetupDiGetDeviceRegistryPropertyW(
                set_, &data, which, &type, reinterpret_cast<BYTE*>(buffer), sizeof(buffer), &size))
            return {};
        return paths::from_wide(buffer, 512);
    }

    std::optional<std::string> instance_id(SP_DEVINFO_DATA& data) {
        const HKEY raw =
            ::SetupDiOpenDevRegKey(set_, &data, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
        // SetupDiOpenDevRegKey reports failure as INVALID_HANDLE_VALUE, not as null like many
        // handle calls, so a null test alone would let a failure through.
        if (raw == nullptr || raw == INVALID_HANDLE_VALUE) return std::nullopt;
        zorl::base::registry::RegKey key(raw);
        const auto value = zorl::base::registry::query_reg_value(key.get(), L"NetCfgInstanceId");
        if (!value || value->type != REG_SZ || value->data.size() < 2 || value->data.size() > 4096)
            return std::nullopt;
        // The registry size is in bytes. A braced GUID with its terminator takes 78 bytes, which
        // gives 39 units; an odd last byte is dropped by the division, so the copy stays within
        // both buffers.
        std::wstring text(value->data.size() / 2, L'\0');
        std::memcpy(text.data(), value->data.data(), text.size() * 2);
        return paths::from_wide(text.data(), text.size());
    }

    HDEVINFO set_;
};

class SetupDevices final : public DeviceSetup {
  public:
    std::expected<std::unique_ptr<DeviceList>, DWORD> open() override {
        // Without DIGCF_PRESENT the set also holds devices that are installed but absent. Adding
        // that flag would hide the phantom devices that remove_leftover_adapters looks for.
        const HDEVINFO set = ::SetupDiGetClassDevsW(&net_class, nullptr, nullptr, 0);
        if (set == INVALID_HANDLE_VALUE) return std::unexpected(::GetLastError());
        return std::make_unique<SetupDeviceList>(set);
    }
};

class IpHelperAdapters final : public AdapterView {
  public:
    std::vector<Adapter> list() override {
        ULONG size = 16448;
        // 64-bit elements give the buffer the 8-byte alignment that the adapter structures need.
        std::vector<std::uint64_t> buffer;
        // Adapters can appear between two calls and make the size just learned too small, hence
        // several tries, with a bound so that a changing system cannot hold the caller here.
        for (int call = 0; call < 4; ++call) {
            buffer.assign((size + 7) / 8, 0);
            auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
            ULONG len = static_cast<ULONG>(buffer.size() * 8);
            const ULONG rc = zorl::base::sys::GetAdaptersAddresses(
                AF_UNSPEC,
                GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                first, &len);
            if (rc == ERROR_BUFFER_OVERFLOW) {
                // Rounds the needed size up to 8 and adds 64 spare bytes: 20001 becomes 20008 + 64
                // = 20072, which is 2509 elements on the next pass.
                size = ((len + 7) / 8) * 8 + 64;
                continue;
            }
            if (rc != NO_ERROR) return {};
            std::vector<Adapter> adapters;
            for (auto* a = first; a != nullptr; a = a->Next) {
                // The nodes and their strings live in `buffer`, so the names are copied out before
                // it goes.
                Adapter adapter;
                if (a->FriendlyName) adapter.friendly_name = a->FriendlyName;
                if (a->AdapterName) adapter.adapter_name = from_ansi(a->AdapterName);
                adapters.push_back(std::move(adapter));
            }
            return adapters;
        }
        return {};
    }

  private:
    static std::string from_ansi(const char* text) {
        const int n = ::MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
        // With length -1 the count includes the terminator: 0 means failure, 1 an empty text. A
        // 38-character GUID gives 39 and is cut back to 38 below.
        if (n <= 1) return {};
        std::wstring wide(static_cast<std::size_t>(n), L'\0');
        ::MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), n);
        wide.resize(static_cast<std::size_t>(n - 1));
        return zorl::base::narrow(wide);
    }
};

// Enumerates, remembers the devices `wanted` accepts, then removes them in order.
std::expected<bool, std::string> remove_matching(
    DeviceSetup& devices, const std::function<bool(const DeviceEntry&)>& wanted) {
    auto list = devices.open();
    if (!list)
        return std::unexpected(fmt::format("打开网络设备列表失败（Win32 {}）", list.error()));
    // The predicate has seen every device before the first removal starts, so a removal cannot
    // affect which devices are chosen.
    std::vector<std::uint32_t> found;
    for (std::uint32_t i = 0;; ++i) {
        const auto device = (*list)->at(i);
        if (!device) break;
        if (wanted(*device)) found.push_back(i);
    }
    for (const std::uint32_t i : found) {
        const auto removed = (*list)->remove(i);
        // These two codes are passed over and the loop goes on. Any other failure stops it at once
        // and leaves the later matches in place.
        if (!removed && removed.error() != ERROR_INVALID_PARAMETER &&
            removed.error() != ERROR_NOT_FOUND)
            return std::unexpected(
                fmt::format("移除 Wintun 设备失败（Win32 {}）", removed.error()));
    }
    // Tells whether anything matched, so it is true even when a removal ended in one of the
    // tolerated codes.
    return !found.empty();
}

}  // namespace

DeviceSetup& system_devices() {
    // Built on first use, which C++ makes thread-safe, and alive until exit, so the reference can
    // serve as a default argument.
    static SetupDevices devices;
    return devices;
}

AdapterView& system_adapters() {
    static IpHelperAdapters adapters;
    return adapters;
}

bool has_device_marker(const DeviceEntry& device) {
    // The space keeps a marker from forming across the two texts: "sing-" followed by "tun" does
    // not match.
    const std::string text = ascii_lower(device.friendly_name + " " + device.description);
    return text.find("sing-tun") != std::string::npos || text.find("sing-box") != std::string::npos;
}

// The phantom condition spares a TUN device that is present, such as one a running kernel is
// using.
std::expected<bool, std::string> remove_leftover_adapters(DeviceSetup& devices) {
    return remove_matching(devices,
                           [](const DeviceEntry& d) { return has_device_marker(d) && d.phantom; });
}

std::expected<bool, std::string> remove_adapter_by_guid(std::string_view guid,
                                                        DeviceSetup& devices) {
    // The GUID is compared whole, so it needs its braces, as adapter_guid returns it. A device
    // without a readable id does not match.
    return remove_matching(devices, [guid](const DeviceEntry& d) {
        return has_device_marker(d) && d.net_cfg_instance_id &&
               zorl::base::ascii_iequals(*d.net_cfg_instance_id, guid);
    });
}

bool adapter_present(std::string_view name, AdapterView& adapters) {
    const std::wstring wide = zorl::base::widen(name);
    for (const Adapter& a : adapters.list())
        if (a.friendly_name == wide) return true;
    return false;
}

std::optional<std::string> adapter_guid(std::string_view name, AdapterView& adapters) {
    const std::wstring wide = zorl::base::widen(name);
    // The first name match decides: if it carries no AdapterName the result is empty, and later
    // adapters are not looked at.
    for (const Adapter& a : adapters.list())
        if (a.friendly_name == wide) return a.adapter_name;
    return std::nullopt;
}

bool wait_adapter_gone(std::string_view name, std::chrono::milliseconds limit,
                       AdapterView& adapters) {
    // The steady clock keeps the limit unaffected by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (!adapter_present(name, adapters)) return true;
        // Tested after the listing, so even a zero limit looks once. The sleep is not shortened to
        // fit: with 500 ms the looks fall at about 0, 200, 400 and 600 ms, and the last one gives
        // up.
        if (std::chrono::steady_clock::now() - started >= limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

std::optional<ForeignProduct> foreign_adapter(std::string_view own_adapter_name,
                                              AdapterView& adapters) {
    // With "zorl-cli-tun" as the own name, a listed "zorl-tun" gives row 0; the second test is the
    // mirror case. An own name outside the table gives no result and causes no listing.
    if (own_adapter_name == product_rows[1].adapter_name &&
        adapter_present(product_rows[0].adapter_name, adapters))
        return product_rows[0];
    if (own_adapter_name == product_rows[0].adapter_name &&
        adapter_present(product_rows[1].adapter_name, adapters))
        return product_rows[1];
    return std::nullopt;
}

}  // namespace zorl_service::wintun
