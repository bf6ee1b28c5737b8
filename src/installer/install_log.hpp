// The trace that --install and --uninstall write, one line per event:
// "2025-03-01 14:05:09.123 key value\n", appended to a file that is never truncated.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/dir_handle.hpp"
#include "base/time.hpp"
#include "src/service/acl.hpp"

namespace zorl_cli::install {

// Where the log may go and how its folder is made; the system's own places by default.
struct InstallLogPlaces {
    bool elevated = false;
    // The ProgramData known folder; none when it cannot be read.
    std::optional<std::filesystem::path> program_data;
    // The process's temporary folder.
    std::filesystem::path temp_dir;
    // Makes the data folder's "logs" folder when missing. It is called once the data folder
    // (made first when missing) is held so that nobody can rename it and has passed its check,
    // so the path names that folder. Empty: "logs" with the protected folders' readable-by-users
    // descriptor.
    std::function<std::expected<void, std::string>(const std::filesystem::path& data_dir)>
        ensure_log_dir;
    // Reads the owner and DACL of the data folder and of "logs" by their paths, in place of
    // reading them through the handles the checks hold (tests: wine keeps no descriptor).
    // Empty: through the handles.
    zorl_service::acl::DescriptorReader folder_security;
    // Where the note goes that the log is not in the data folder, and why. Empty: standard error.
    std::function<void(std::string_view)> notice;
    zorl::base::WallClock clock = zorl::base::system_now;
};

// Why a log file held open must not be written, judged on what its handle told (attributes and
// reparse tag, number of names): it is a link, or it has further names (a hard link to a file
// elsewhere would carry the lines there). None when it is fit; `name` names it in the text.
std::optional<std::string> log_file_refusal(const zorl::base::EntryInfo& file, std::uint32_t links,
                                            std::string_view name);

// The places of this process: its elevation, the known folder, GetTempPathW.
InstallLogPlaces system_log_places();

// Whether this process runs with an elevated token.
bool is_elevated();

class InstallLog {
  public:
    // Chooses and opens the file: logs\install.log in ProgramData\zorl-cli when elevated and
    // usable, else a file in ProgramData that this run creates for the administrators only
    // (ZorlCli-install.log, or ZorlCli-install-<random>.log when that name is taken; an
    // existing file there is never written to, and a reparse point at the first name sends the
    // log to the temporary folder), else zorl-cli-install.log in the temporary folder. Never
    // fails: without any file every line is dropped.
    // "Usable": the data folder (made first when missing) is opened without following a link,
    // held so that it cannot be renamed, and checked through its handle before its logs folder
    // is made in it; "logs" is opened and checked relative to it (each a folder, no reparse
    // point, owned by SYSTEM or the Administrators, writable by no other account), and
    // install.log is opened relative to the logs folder's handle, never as a link, and refused
    // when it has further names (log_file_refusal). When an elevated run cannot use it, the
    // note says so and why, on the console (InstallLogPlaces::notice) and as the log's first
    // line, with the file actually used.
    static InstallLog open(InstallLogPlaces places = system_log_places());

    InstallLog(InstallLog&&) noexcept;
    InstallLog& operator=(InstallLog&&) noexcept;
    ~InstallLog();

    // Appends one line; write errors are ignored.
    void line(std::string_view key, std::string_view value);
    // The current log file's path.
    std::filesystem::path path() const;
    // Copies the log to ProgramData\ZorlCli-uninstall-YYYYmmdd-HHMMSS.log and goes on writing
    // there; the copy's path, or none when no copy could be made (logging then goes on as before).
    // The copy is always a file this call creates, for the administrators only; when that name
    // is taken, the copy is ZorlCli-uninstall-YYYYmmdd-HHMMSS-<random>.log.
    std::optional<std::filesystem::path> copy_out();

  private:
    struct Impl;
    explicit InstallLog(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorl_cli::install
