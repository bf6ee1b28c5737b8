// The start of a TUN session: checks, machine preparation, the kernel and its record.
#include "src/service/tun_server.hpp"

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "base/dir_handle.hpp"
#include "base/file.hpp"
#include "base/hex.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "src/service/acl.hpp"
#include "src/service/adapter.hpp"
#include "src/service/adapter_lock.hpp"
#include "src/service/proc.hpp"
#include "src/service/request.hpp"
#include "src/service/staging.hpp"
#include "zorl-tun/identity.hpp"

namespace zorl_service::server {

using namespace std::chrono_literals;
using zorl::base::path_to_utf8;
using zorl::base::process::ChildProcess;
using zorl_tun::TunErrorCode;

namespace {

// ---------------------------------------------------------------- TUN address exclusions

std::string_view trim(std::string_view s) {
    // A text of blanks alone ends here with an empty view, so the cut below has both ends to work
    // with. The result points into the caller's text and owns nothing.
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    std::uint32_t value = 0;
    int parts = 0;
    while (parts < 4) {
        std::uint32_t octet = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), octet);
        // from_chars takes neither blanks nor a sign for an unsigned value, and more than three
        // digits are refused: "010" is decimal 10, "0001" is no address.
        if (ec != std::errc() || end == text.data() || octet > 255 || end - text.data() > 3)
            return std::nullopt;
        value = (value << 8) | octet;
        ++parts;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        if (parts < 4) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) return std::nullopt;
    return value;
}

// Without a slash find gives npos, and substr then returns the whole text.
std::string_view before_slash(std::string_view s) { return s.substr(0, s.find('/')); }

std::optional<std::uint32_t> address_of(std::string_view text) {
    return parse_ipv4(trim(before_slash(text)));
}

// The address is kept as written, host bits included; covers masks them away when it compares.
struct Network {
    std::uint32_t address = 0;
    unsigned prefix = 32;
};

// Reads "address/length", blanks allowed around either half. An address without a slash is a
// single host, /32; an IPv6 text or another malformed one gives nullopt.
std::optional<Network> network_of(std::string_view text) {
    const auto slash = text.find('/');
    const auto address = parse_ipv4(trim(text.substr(0, slash)));
    if (!address) return std::nullopt;
    if (slash == std::string_view::npos) return Network{*address, 32};
    std::string_view length = trim(text.substr(slash + 1));
    // One plus sign is accepted, so "+24" is 24; a second one fails the digit test below.
    if (!length.empty() && length.front() == '+') length.remove_prefix(1);
    if (length.empty()) return std::nullopt;
    // The value of the digits counts, not how many there are: "0000" is 0. Past 32 the
    // value only grows, so the loop stops there instead of overflowing.
    unsigned prefix = 0;
    // Since the loop returns at the first value above 32, the largest value it can compute is 32 *
    // 10 + 9 = 329.
    for (char c : length) {
        if (c < '0' || c > '9') return std::nullopt;
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
        if (prefix > 32) return std::nullopt;
    }
    return Network{*address, prefix};
}

bool covers(const Network& network, std::uint32_t address) {
    if (network.prefix == 0) return true;
    const std::uint32_t mask =
        network.prefix == 32 ? 0xFFFF'FFFFu : ~(0xFFFF'FFFFu >> network.prefix);
    return (network.address & mask) == (address & mask);
}

// The texts of a string or of the strings of an array.
std::vector<std::string> texts_of(const nlohmann::json& object, const char* key) {
    std::vector<std::string> out;
    // A missing key, or a value that is neither text nor array, gives an empty list; elements of
    // an array that are not strings are passed over.
    const auto it = object.find(key);
    if (it == object.end()) return out;
    if (it->is_string()) {
        out.push_back(it->get<std::string>());
    } else if (it->is_array()) {
        for (const auto& v : *it)
            if (v.is_string()) out.push_back(v.get<std::string>());
    }
    return out;
}

// ---------------------------------------------------------------- the other product

std::expected<void, std::string> sweep_other_product(TunServer& server,
                                                     const wintun::ForeignProduct& row) {
    // row.row indexes this array unchecked, so it must be 0 or 1 and the order here must match the
    // numbering of the rows.
    constexpr std::string_view labels[] = {"Zorl", "zorl-cli"};
    const std::string_view label = labels[row.row];
    auto& devices = *server.options().devices;
    auto& adapters = *server.options().adapters;
    const auto kernels = process::find_by_parent(row.service_exe, "sing-box.exe");
    if (!kernels)
        return std::unexpected(fmt::format("查找 {} 的内核失败：{}", label, kernels.error()));
    // One deadline is shared by the kernels found: if the first takes 3 seconds to end, the next
    // has 2 left. Past the deadline a kernel still gets 1 millisecond, so the wait passed on is
    // never zero or negative.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int stopped = 0;
    for (const std::uint32_t pid : *kernels) {
        const auto left = std::max<std::chrono::nanoseconds>(
            deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1));
        // An error ends the sweep before the adapter is looked at. A result of false is not an
        // error; it is just not counted as stopped.
        const auto killed = process::kill_if_named(pid, "sing-box.exe", left);
        if (!killed) return std::unexpected(killed.error());
        if (*killed) ++stopped;
    }
    if (stopped > 0)
        svclog::info(server.log(), fmt::format("已停止 {} 的内核（{} 个）", label, stopped));

    // A failed removal is kept rather than returned: the adapter may still go away by itself, and
    // the wait below decides. The text is added to the refusal if it does not.
    std::optional<std::string> removal_failure;
    if (wintun::adapter_present(row.adapter_name, adapters)) {
        const auto guid = wintun::adapter_guid(row.adapter_name, adapters);
        // Starts as "nothing removed", so an adapter whose GUID cannot be read takes the middle
        // branch below, a warning, and not the failure branch.
        std::expected<bool, std::string> removed = false;
        if (guid) removed = wintun::remove_adapter_by_guid(*guid, devices);
        if (!removed) {
            svclog::warn(server.log(), fmt::format("移除 {} 的 Wintun 适配器失败，等它自行释放：{}",
                                                   label, removed.error()));
            removal_failure = removed.error();
        } else if (!*removed) {
            svclog::warn(
                server.log(),
                fmt::format("{} 的 Wintun 适配器 {} 在网卡列表里，但没找到可移除的设备，等它释放",
                            label, row.adapter_name));
        } else {
            svclog::info(server.log(),
                         fmt::format("已移除 {} 的 Wintun 适配器 {}", label, row.adapter_name));
        }
    }
    // Runs also when the adapter was not listed or has just been removed, because its absence is
    // the condition for going on. The 2 in the message repeats this limit and has to change with
    // it.
    if (!wintun::wait_adapter_gone(row.adapter_name, 2s, adapters)) {
        std::string text =
            fmt::format("{} 的 Wintun 适配器 {} 没有在 {} 秒内释放", label, row.adapter_name, 2);
        if (removal_failure) text += fmt::format("（移除失败：{}）", *removal_failure);
        return std::unexpected(std::move(text));
    }
    return {};
}

// Three lines: pid, creation time, program path. Windows reuses process ids, so the pid alone
// would not show that a process found later is the kernel started here.
std::string pid_record_text(std::uint32_t pid, std::uint64_t creation, std::string_view exe) {
    return fmt::format("{}\n{}\n{}\n", pid, creation, exe);
}

// Creates or empties the file `name` of the folder that `folder` holds, relative to that handle
// and never through a link of that name, and writes `bytes` to it.
std::expected<void, zorl::base::Win32Error> write_in(HANDLE folder, const std::wstring& name,
                                                     std::string_view bytes) {
    // The handle is local and closes on return, so the configuration is complete and closed before
    // check_config and the kernel are pointed at it.
    auto file = zorl::base::open_child(folder, name,
                                       {.access = GENERIC_WRITE,
                                        .share = FILE_SHARE_READ,
                                        .disposition = zorl::base::Disposition::create_always,
                                        .kind = zorl::base::EntryKind::file});
    if (!file) return std::unexpected(file.error());
    return zorl::base::write_all(file->get(), bytes);
}

}  // namespace

// The tag is the file name without its last extension: "geo.cn.srs" gives "geo.cn". A rules folder
// that is missing or cannot be opened gives an empty map, not an error.
protocol::RuleSetMap local_rule_sets(const std::filesystem::path& rules_dir) {
    protocol::RuleSetMap map;
    std::error_code ec;
    std::filesystem::directory_iterator it(rules_dir, ec);
    if (ec) return map;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // A failure in mid-listing keeps the tags collected so far.
        if (ec) break;
        const auto& path = it->path();
        if (path.extension().wstring() != L".srs") continue;
        std::error_code type_ec;
        // The separate error code keeps a file whose type cannot be read from looking like a
        // failure of the listing: that file is skipped and the loop goes on.
        if (!it->is_regular_file(type_ec) || type_ec) continue;
        const std::wstring stem = path.stem().wstring();
        // A stem with an unpaired surrogate has no UTF-8 form.
        bool valid = true;
        // A high surrogate must be followed at once by a low one, and the pair is stepped over
        // together: D83D DE00 passes, while D83D alone or a leading DE00 drops the file.
        for (std::size_t i = 0; i < stem.size(); ++i) {
            const wchar_t c = stem[i];
            if (c >= 0xD800 && c <= 0xDBFF) {
                if (i + 1 < stem.size() && stem[i + 1] >= 0xDC00 && stem[i + 1] <= 0xDFFF)
                    ++i;
                else
                    valid = false;
            } else if (c >= 0xDC00 && c <= 0xDFFF) {
                valid = false;
            }
        }
        if (!valid) continue;
        map[zorl::base::narrow(stem)] = path;
    }
    return map;
}

std::optional<std::string> excluded_tun_address(const nlohmann::json& config) {
    const auto inbounds = config.find("inbounds");
    if (inbounds == config.end() || !inbounds->is_array()) return std::nullopt;
    for (const auto& inbound : *inbounds) {
        if (!inbound.is_object()) continue;
        const auto exclusions = texts_of(inbound, "route_exclude_address");
        for (const auto& address_text : texts_of(inbound, "address")) {
            const auto address = address_of(address_text);
            // Addresses and exclusions that parse_ipv4 cannot read, IPv6 among them, take no part
            // in the comparison.
            if (!address) continue;
            for (const auto& exclusion : exclusions) {
                const auto network = network_of(exclusion);
                if (network && covers(*network, *address))
                    return fmt::format("排除网段 {} 覆盖了 TUN 地址 {}：TUN 自己的流量会绕开隧道",
                                       exclusion, address_text);
            }
        }
    }
    return std::nullopt;
}

// Works in three steps: leftover devices, then the adapter of this product's name by GUID, then a
// wait for that name to leave the list. The caller holds the adapter lock. start_tun runs it
// before a kernel start and again after a kernel that did not become ready.
std::expected<void, std::string> cleanup_adapter(TunServer& server) {
    const std::string name(zorl_tun::identity::adapter_name());
    auto& devices = *server.options().devices;
    auto& adapters = *server.options().adapters;
    const auto phantoms = wintun::remove_leftover_adapters(devices);
    if (!phantoms)
        return std::unexpected(fmt::format("清理幽灵状态的 Wintun 设备失败：{}", phantoms.error()));
    if (*phantoms) svclog::info(server.log(), "已移除幽灵状态的 Wintun 设备");
    if (wintun::adapter_present(name, adapters)) {
        const auto guid = wintun::adapter_guid(name, adapters);
        // Neither a missing GUID nor a removal that found no device is an error; both go on to the
        // wait below, which decides. A removal that fails outright does end the clean-up.
        if (!guid) {
            svclog::warn(
                server.log(),
                fmt::format("Wintun 适配器 {} 在网卡列表里，但取不到它的 GUID，改为等待它消失",
                            name));
        } else {
            const auto removed = wintun::remove_adapter_by_guid(*guid, devices);
            if (!removed)
                return std::unexpected(
                    fmt::format("移除本产品遗留的 Wintun 适配器失败：{}", removed.error()));
            if (*removed)
                svclog::info(
                    server.log(),
                    fmt::format("已移除本产品上次遗留的 Wintun 适配器 {}（{}）", name, *guid));
            else
                svclog::warn(
                    server.log(),
                    fmt::format("Wintun 适配器 {} 还在，但按 GUID {} 没找到对应设备", name, *guid));
        }
    }
    // The list is read again because the branches above may have removed the adapter or merely
    // warned. The default limit of 10000 ms is logged as 10 seconds.
    if (wintun::adapter_present(name, adapters)) {
        const auto limit = server.options().adapter_release_limit;
        svclog::info(server.log(),
                     fmt::format("Wintun 适配器 {} 还在网卡列表里，等待它消失（最多 {} 秒）", name,
                                 limit.count() / 1000));
        if (!wintun::wait_adapter_gone(name, limit, adapters))
            return std::unexpected(
                fmt::format("上一次的虚拟网卡 {} 还没有释放完，请稍后再试", name));
        svclog::info(server.log(), fmt::format("Wintun 适配器 {} 已释放", name));
    }
    return {};
}

// The steps that can refuse without touching the machine's tunnel come first, so a bad
// configuration or folder leaves a running session alone. After stop_tun a failure leaves no
// session, and what this start has made so far is undone on the way out.
zorl_tun::Response start_tun(TunServer& server, std::string_view config, std::uint32_t client_pid) {
    const auto fail = [&](TunErrorCode code, std::string message) {
        // The message is copied into the record before the next line moves it into the reply; the
        // other order would record an emptied text.
        record_error(server, code, message);
        return protocol::error_response(code, std::move(message));
    };
    const auto fail_with = [&](const TunServerError& error) {
        return fail(error.code, error.message);
    };

    // 1-3: the folders and the staged runtime. The folders stay held as their check found
    // them until the start ends: the session's files are written into the tun folder that
    // was checked, through its handle.
    const auto& data_dir = server.data_dir();
    const auto folders = acl::open_data_dirs(data_dir, server.options().read_descriptor);
    if (!folders)
        return fail(TunErrorCode::tun_start_failed,
                    fmt::format("数据目录权限不合规：{}", folders.error()));
    const auto kernel_exe =
        runtime::stage(server.install_dir(), data_dir, zorl_tun::identity::singbox_sha256(),
                       zorl_tun::identity::wintun_sha256());
    if (!kernel_exe) return fail_with(kernel_exe.error());

    // 4-7: controller port and secret, then the configuration.
    const auto port = server.options().allocate_port();
    if (!port) return fail_with(port.error());
    const auto rule_sets = local_rule_sets(data_dir / L"rules");
    // 24 random bytes become 48 hexadecimal digits, new for each start.
    std::array<std::uint8_t, 24> secret_bytes{};
    zorl::base::fill_random(secret_bytes);
    const std::string secret = zorl::base::hex::encode(secret_bytes);
    auto document = protocol::validate_config(config, rule_sets, *port, secret);
    if (!document) return fail_with(document.error());

    // 8-9: the adapter name, and no TUN address routed around the tunnel.
    const std::string adapter(zorl_tun::identity::adapter_name());
    // The name is set here whatever the client wrote, so the kernel's adapter has the name that
    // cleanup_adapter looks for. The null default of value() makes a missing type, or one that is
    // no string, compare unequal instead of throwing.
    for (auto& inbound : (*document)["inbounds"])
        if (inbound.is_object() && inbound.value("type", nlohmann::json()) == "tun")
            inbound["interface_name"] = adapter;
    if (auto refused = excluded_tun_address(*document))
        return fail(TunErrorCode::config_forbidden, std::move(*refused));

    // 10: whatever runs now is stopped, whatever happens next.
    stop_tun(server);

    // 11-21 under the adapter lock, released on every path.
    adapter_lock::Guard lock = adapter_lock::acquire(server.log());
    // The guard above lives until the function returns, so clean-up, kernel start and any undoing
    // happen under one hold of the lock. The session file is not written yet, so this failure has
    // nothing to remove.
    if (auto cleaned = cleanup_adapter(server); !cleaned)
        return fail(TunErrorCode::tun_start_failed, cleaned.error());

    const auto active = active_config_path(server);
    if (auto written = write_in(folders->tun.get(), active.filename().wstring(), document->dump(2));
        !written)
        return fail(TunErrorCode::tun_start_failed,
                    fmt::format("写入配置失败：{}", written.error().describe()));
    const auto fail_removing = [&](std::string message) {
        remove_file(server, active);
        return fail(TunErrorCode::tun_start_failed, std::move(message));
    };

    // The configuration and port checks come before the sweep, so a start that they refuse does
    // not cost the other product its tunnel.
    if (auto checked = check_config(*kernel_exe, active, server.options().check_limit); !checked)
        return fail_removing(checked.error());
    // The port was assigned earlier but not held, so another program may have bound it in the
    // meantime.
    if (!port_free(*port)) return fail_removing(fmt::format("Clash API 端口 {} 已被占用", *port));
    if (const auto other = wintun::foreign_adapter(adapter, *server.options().adapters)) {
        if (auto swept = sweep_other_product(server, *other); !swept)
            return fail_removing(fmt::format("清理失败：{}", swept.error()));
        svclog::info(server.log(), "检测到另一个应用的隧道，已自动断开并接管");
    }

    // Until the move into the state at the end, the kernel belongs to this function alone, and the
    // failure paths below have to end it themselves.
    auto kernel = start_kernel(*kernel_exe, active, server.log(), server.kernel_log());
    if (!kernel) return fail_removing(kernel.error());

    // 18: the record that lets a later run reap this kernel.
    const std::uint32_t kernel_pid = kernel->pid();
    const std::string since = zorl::base::format_rfc3339_utc(zorl::base::system_now());
    // The creation time is part of the pid record. A kernel without it could not be told from a
    // later process with the same pid, so it is stopped rather than left running.
    const auto creation = server.options().creation_time(kernel_pid);
    if (!creation) {
        svclog::error(
            server.log(),
            fmt::format("取不到 sing-box pid={} 的启动时间，无法保证孤儿可回收", kernel_pid));
        kill_kernel(server, *kernel);
        return fail_removing("取不到运行时的启动时间，已停止刚启动的进程");
    }
    const std::string image = process::image_path(kernel_pid).value_or(path_to_utf8(*kernel_exe));
    {
        // The record is written before the wait for the controller: if the service ended during
        // that wait, the next run could still find the kernel.
        const auto written =
            write_in(folders->tun.get(), pid_record_path(server).filename().wstring(),
                     pid_record_text(kernel_pid, *creation, image));
        if (!written) {
            svclog::error(server.log(),
                          fmt::format("写 pid 记录失败：{}", written.error().describe()));
            kill_kernel(server, *kernel);
            return fail_removing("写 pid 记录失败，已停止刚启动的运行时");
        }
    }

    // 19: the controller answers, or everything is undone.
    const std::string controller = fmt::format("127.0.0.1:{}", *port);
    if (auto ready = wait_controller(kernel->handle(), controller, secret, server.log(),
                                     server.options().ready_limit);
        !ready) {
        // The kernel goes first, since it uses the configuration and the adapter that the next
        // steps remove. A failed adapter clean-up is just logged, and the reply keeps the reason
        // the start failed.
        kill_kernel(server, *kernel);
        remove_session_files(server);
        if (auto cleaned = cleanup_adapter(server); !cleaned)
            svclog::warn(server.log(),
                         fmt::format("就绪失败后清理 Wintun 适配器失败：{}", cleaned.error()));
        return fail(TunErrorCode::tun_start_failed, ready.error());
    }

    // 20: the session.
    svclog::info(server.log(),
                 fmt::format("sing-box 已启动 pid={} clash={}", kernel_pid, controller));
    {
        // Filled in under one hold of the lock, so a reader that takes it sees no half-written
        // session. Taking it under the adapter lock follows the lock order. The move empties the
        // local kernel, which is why its pid was copied earlier, and a success clears the last
        // error.
        const std::scoped_lock state_lock(server.state_mutex());
        TunServerState& state = server.state();
        state.kernel = std::move(*kernel);
        state.controller = controller;
        state.secret = secret;
        state.since = since;
        state.client_pid = client_pid;
        state.kernel_pid = kernel_pid;
        state.last_error.reset();
    }
    // Built from the local copies, so the state lock is already free again.
    zorl_tun::StartReply reply;
    reply.pid = kernel_pid;
    reply.clash_api = zorl_tun::ClashApi{controller, secret};
    reply.since = since;
    return zorl_tun::Response::success(zorl_tun::protocol::start_result(reply));
}

}  // namespace zorl_service::server
