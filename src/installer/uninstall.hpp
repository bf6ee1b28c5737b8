// --uninstall: removes what the service and its installation put on the machine: the
// registration, a kernel left running, leftover TUN adapters, a stale loopback system proxy,
// the DNS cache, the service executable with its runtime and the whole data folder.
#pragma once

#include <functional>
#include <memory>

#include "base/win.hpp"
#include "src/installer/install.hpp"
#include "src/installer/install_log.hpp"
#include "src/installer/proxy_cleanup.hpp"
#include "src/service/acl.hpp"
#include "src/service/service_log.hpp"

namespace zorl_cli::install {

struct UninstallEnv {
    InstallEnv paths;  // where things live, the console and the service timing
    // Opens the service log of the data folder's logs folder, without console echo.
    std::function<std::shared_ptr<zorl_service::svclog::ServiceLog>(
        const std::filesystem::path& logs_dir)>
        open_service_log;
    // Checks the data folder before anything is done inside it (check_data_folders): the
    // folder held open as it was checked (no handle: there was none), or why it failed.
    std::function<std::expected<zorl::base::FileHandle, std::string>(
        const std::filesystem::path& data_dir)>
        check_data_dir;
    // Ends a kernel that the service left running (the one tun\sing-box.pid names). None: the
    // step only reports.
    std::function<void(const std::shared_ptr<zorl_service::svclog::ServiceLog>&)> reap_orphan;
    // The adapter steps.
    std::function<bool()> adapter_present;
    std::function<void()> wait_adapter_gone;
    std::function<std::expected<bool, std::string>()> remove_leftover_adapters;
    // The loopback proxy clean-up of this process's user.
    std::function<std::expected<sysproxy::ProxyCleanup, std::string>()> clear_loopback_proxy;
    // ipconfig /flushdns: its exit code, or the error text when it could not run; none when
    // the system folder is unknown.
    std::function<std::optional<std::expected<std::uint32_t, std::string>>()> flush_dns;
};

UninstallEnv system_uninstall_env();

// The data folder and its "logs" and "tun" folders, each as far as it exists: a folder and not
// a reparse point, owned by SYSTEM or the Administrators, and writable by no other account. The
// data folder is opened once without following a link and checked through its handle, and the
// two folders are opened relative to it; a missing one is passed over and the check goes on.
// The data folder's handle (it may be deleted through it), none when there is no data folder,
// or the first failure's text. A folder that an ordinary user made (before the product was
// installed, say) fails, so that nothing elevated writes into it, acts on what it holds or
// deletes it. `read`, when given, reads each folder's descriptor by its path (check_held_folder).
std::expected<zorl::base::FileHandle, std::string> check_data_folders(
    const std::filesystem::path& data_dir, const zorl_service::acl::DescriptorReader& read = {});

// The whole uninstall; the process exit code (0, 3 or 4).
int uninstall(InstallLog& log, const UninstallEnv& env = system_uninstall_env());

}  // namespace zorl_cli::install
