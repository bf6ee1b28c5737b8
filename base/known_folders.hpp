// The shell's known folders (SHGetKnownFolderPath): where per-user application data and the
// machine's program data live.
#pragma once

#include <expected>
#include <filesystem>

#include "base/win_error.hpp"

namespace zorl::base::known_folders {

// The user's roaming application data folder (RoamingAppData, %APPDATA%).
std::expected<std::filesystem::path, Win32Error> roaming_app_data();

// The user's local application data folder (LocalAppData, %LOCALAPPDATA%): what must not
// travel with a roaming profile, such as caches.
std::expected<std::filesystem::path, Win32Error> local_app_data();

// The machine's program data folder (ProgramData, usually C:\ProgramData).
std::expected<std::filesystem::path, Win32Error> program_data();

// The machine's program files folder (ProgramFiles, usually C:\Program Files).
std::expected<std::filesystem::path, Win32Error> program_files();

}  // namespace zorl::base::known_folders
