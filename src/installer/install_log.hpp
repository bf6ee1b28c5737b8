// The trace that --install and --uninstall write, one line per event:
// "2025-03-01 14:05:09.123 key value\n", appended to a file that is never truncated.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
    // Creates the data folder and its "logs" folder when missing. The protected-folder code
    // of the service plugs in here; until then a plain folder creation stands in.
    std::function<std::expected<void, std::string>(const std::filesystem::path& data_dir)>
        ensure_log_dir;
    // Reads the owner and DACL of the data folder and of "logs" by their paths, in place of
    // reading them through the handles the checks hold (tests: wine keeps no descriptor).
    // Empty: through the handles.
    zorl_service::acl::DescriptorReader folder_security;
    // Whether an existing file, held open, is owned by SYSTEM or the Administrators.
    std::function<bool(HANDLE file, const std::filesystem::path&)> owned_by_admins;
    // Where the note goes that the log is not in the data folder, and why. Empty: standard error.
    std::function<void(std::string_view)> notice;
    zorl::base::WallClock clock = zorl::base::system_now;
};

// The owner check of InstallLogPlaces::owned_by_admins on the held file's security descriptor.
bool file_owned_by_admins(HANDLE file, const std::filesystem::path& path);

// The places of this process: its elevation, the known folder, GetTempPathW.
InstallLogPlaces system_log_places();

// Whether this process runs with an elevated token.
bool is_elevated();

class InstallLog {
  public:
    // Chooses and opens the file: logs\install.log in ProgramData\zorl-cli when elevated and
    // usable, else ZorlCli-install.log in ProgramData (created new for administrators only; an
    // existing one must be owned by SYSTEM or Administrators), else zorl-cli-install.log in the
    // temporary folder. Never fails: without any file every line is dropped.
    // "Usable": the data folder is opened without following a link and checked through its
    // handle, "logs" is opened and checked relative to it (each a folder, no reparse point,
    // owned by SYSTEM or the Administrators, writable by no other account), and install.log is
    // opened relative to the logs folder's handle, never as a link, and refused when it has
    // further names (hard links). When an elevated run cannot use it, the note says so and
    // why, on the console (InstallLogPlaces::notice) and as the log's first line.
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
    // The copy is created new for administrators only; an existing file of that name is
    // appended to only while SYSTEM or the Administrators own it.
    std::optional<std::filesystem::path> copy_out();

  private:
    struct Impl;
    explicit InstallLog(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorl_cli::install
