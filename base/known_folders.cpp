#include "base/known_folders.hpp"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

namespace zorl::base::known_folders {
namespace {

// The folder's path as the shell gives it; a failure carries the shell's HRESULT, whose
// system message is the shell's error text.
std::expected<std::filesystem::path, Win32Error> path_of(
    const KNOWNFOLDERID& id, std::source_location where = std::source_location::current()) {
    PWSTR raw = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
    struct Free {
        PWSTR p;
        ~Free() { ::CoTaskMemFree(p); }  // also when the call failed (raw may be set)
    } free_raw{raw};
    if (FAILED(hr)) return std::unexpected(Win32Error{static_cast<std::uint32_t>(hr), where});
    return std::filesystem::path(raw);
}

}  // namespace

std::expected<std::filesystem::path, Win32Error> roaming_app_data() {
    return path_of(FOLDERID_RoamingAppData);
}

std::expected<std::filesystem::path, Win32Error> local_app_data() {
    return path_of(FOLDERID_LocalAppData);
}

std::expected<std::filesystem::path, Win32Error> program_data() {
    return path_of(FOLDERID_ProgramData);
}

std::expected<std::filesystem::path, Win32Error> program_files() {
    return path_of(FOLDERID_ProgramFiles);
}

}  // namespace zorl::base::known_folders
