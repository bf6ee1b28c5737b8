// The probe kernel: a short-lived sing-box run only so that its controller can measure a
// profile's nodes. Its configuration is built from scratch out of the profile's outbounds
// and a few members of its route and DNS; ending it kills the process and deletes the file.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/process.hpp"

namespace zorl_cli {

// One running probe kernel, owned by the delay test that started it. Destroying it (or
// probe_kernel::drop) ends it: the process is killed and waited for, its handles are
// closed and its configuration file is deleted.
class ProbeKernel {
  public:
    // How long drop waits for the terminated process before it gives up.
    static constexpr std::chrono::milliseconds kEndWait{10'000};

    // Takes over a started probe: its child process (the probe runs with its standard
    // streams discarded, so there are no pipes), the path of its configuration file, and its
    // controller's address ("127.0.0.1:PORT") and secret.
    // `end_wait` bounds the wait for the process's end in drop.
    ProbeKernel(zorl::base::process::ChildProcess child, std::filesystem::path config_path,
                std::string controller_addr, std::string secret,
                std::chrono::milliseconds end_wait = kEndWait);
    ~ProbeKernel();
    ProbeKernel(ProbeKernel&& other) noexcept;
    // Ends this probe first, then takes over the other's.
    ProbeKernel& operator=(ProbeKernel&& other) noexcept;
    ProbeKernel(const ProbeKernel&) = delete;
    ProbeKernel& operator=(const ProbeKernel&) = delete;

    // The child process until the probe is ended; null afterwards.
    HANDLE process() const { return child_.handle(); }
    const std::filesystem::path& config_path() const { return config_path_; }
    const std::string& controller_addr() const { return controller_addr_; }
    const std::string& secret() const { return secret_; }

    // Ends the probe: terminates the process (exit code 1; one that has ended already is
    // fine), waits up to the end wait for its end (a process still running then is logged as
    // an error and left behind), closes its handles and deletes the configuration file.
    // Every failure is ignored; ending again finds nothing to do.
    void drop();

  private:
    zorl::base::process::ChildProcess child_;
    std::filesystem::path config_path_;
    std::string controller_addr_;
    std::string secret_;
    std::chrono::milliseconds end_wait_;
};

namespace probe_kernel {

// The probe configuration for a profile's configuration (as parse_config gives it; not
// changed): a mixed inbound "probe-in" on 127.0.0.1:`mixed_port`, the profile's whole
// outbounds list, a route whose final is the first outbound that is not direct (else the
// first outbound) with the profile's default_domain_resolver, the controller on
// 127.0.0.1:`control_port` with `secret`, the log at warn with timestamps, and the
// profile's DNS servers and final. Errors: "配置里没有 outbounds" (missing, not a list or
// empty), "outbounds 里没有可用的 tag" (the chosen outbound has no text tag).
std::expected<nlohmann::json, std::string> build_config(const nlohmann::json& config,
                                                        std::uint16_t mixed_port,
                                                        std::uint16_t control_port,
                                                        std::string_view secret);

// Ends the probe (ProbeKernel::drop).
void drop(ProbeKernel& probe);

}  // namespace probe_kernel

}  // namespace zorl_cli
