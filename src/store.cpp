#include "src/store.hpp"

#include "base/file.hpp"
#include "base/random.hpp"

namespace zorl_cli::store {

using zorl::base::Win32Error;

std::expected<void, Win32Error> write_atomic(const std::filesystem::path& target,
                                             std::string_view bytes) {
    const auto temp = zorl::base::temp_file_name(target, "file", zorl::base::random_u64());
    return zorl::base::replace_file(target, bytes, temp, zorl::base::TempOpen::create_new);
}

std::expected<void, Win32Error> remove_file_if_exists(const std::filesystem::path& path) {
    if (::DeleteFileW(path.c_str())) return {};
    const Win32Error err = Win32Error::last();
    if (zorl::base::is_not_found(err)) return {};
    return std::unexpected(err);
}

}  // namespace zorl_cli::store
