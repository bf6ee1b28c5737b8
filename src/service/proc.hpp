// Process helpers of the service: finding and ending sing-box processes that this run of
// the service did not start, always by what the process is (its image file name), never
// by its id alone, and reading back the kernel's pid record.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorl_service {

namespace process {

// The part of an image path after its last "/" or "\".
std::string_view image_file_name(std::string_view image_path);

// Same length and equal with ASCII letters folded to lower case.
bool names_equal(std::string_view a, std::string_view b);

// The full image path of the process, or none when it cannot be opened or read.
std::optional<std::string> image_path(std::uint32_t pid);

// Ends the process `pid` when its image file name is `name` and waits up to `limit` for
// its end. True: terminated and ended, or ended by itself meanwhile. False: nothing done
// (already gone, or another program). An error only for a process demonstrably still
// running: "打不开进程 pid={}（Win32 {}）", "读不到进程 pid={} 的镜像信息",
// "终止进程 pid={} 失败（Win32 {}）", "进程 pid={} 没有在期限内退出".
std::expected<bool, std::string> kill_if_named(std::uint32_t pid, std::string_view name,
                                               std::chrono::nanoseconds limit);

// The ids of the processes named `name` whose parent's image file name is `parent_name`,
// in snapshot order; error "枚举进程失败（Win32 {}）".
std::expected<std::vector<std::uint32_t>, std::string> find_by_parent(std::string_view parent_name,
                                                                      std::string_view name);

// Opens for limited query and reports STILL_ACTIVE.
bool is_running(std::uint32_t pid);

// The wait of kill_if_named in milliseconds (INFINITE for a limit that reaches it).
std::uint32_t wait_millis(std::chrono::nanoseconds limit);

}  // namespace process

namespace pid_record {

// tun\sing-box.pid: the kernel's pid, its creation time (FILETIME as one number) and its
// executable path, one per line.
struct PidRecord {
    std::uint32_t pid = 0;
    std::uint64_t creation = 0;
    std::string exe;
    bool operator==(const PidRecord&) const = default;
};

// The record, or none for anything malformed.
std::optional<PidRecord> parse(std::string_view text);

}  // namespace pid_record

}  // namespace zorl_service
