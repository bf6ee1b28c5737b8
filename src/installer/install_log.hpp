// The trace that --install and --uninstall write, one line per event:
// "2025-03-01 14:05:09.123 key value\n", appended to a file that is never truncated.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"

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
    // Whether an existing file is owned by SYSTEM or the Administrators (the file's owner SID).
    std::function<bool(const std::filesystem::path&)> owned_by_admins;
    zorl::base::WallClock clock = zorl::base::system_now;
};

// The owner check of InstallLogPlaces::owned_by_admins on the file's security descriptor.
bool file_owned_by_admins(const std::filesystem::path& path);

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
