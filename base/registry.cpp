/*
 * Opens or creates registry keys as owning objects and moves values in and out of them. A value is
 * read as its type and raw bytes, which reg_text turns into a string when the caller knows they
 * are text; set_reg_text writes that same form. Key functions report a Win32Error carrying the
 * caller's location, the value functions a bare status.
 */
#include "base/registry.hpp"

namespace zorl::base::registry {

std::expected<RegKey, Win32Error> RegKey::open(HKEY root, std::wstring_view path, REGSAM access,
                                               std::source_location where) {
    HKEY key = nullptr;
    // The API needs a terminating NUL, which a string_view does not promise.
    const std::wstring name(path);
    const LSTATUS status = ::RegOpenKeyExW(root, name.c_str(), 0, access, &key);
    if (status != ERROR_SUCCESS)
        return std::unexpected(Win32Error{static_cast<std::uint32_t>(status), where});
    return RegKey(key);
}

std::expected<RegKey, Win32Error> RegKey::create(HKEY root, std::wstring_view path, REGSAM access,
                                                 std::source_location where) {
    HKEY key = nullptr;
    const std::wstring name(path);
    const LSTATUS status = ::RegCreateKeyExW(root, name.c_str(), 0, nullptr, 0, access, nullptr,
                                             &key, nullptr);
    if (status != ERROR_SUCCESS)
        return std::unexpected(Win32Error{static_cast<std::uint32_t>(status), where});
    return RegKey(key);
}

std::expected<RegValue, LSTATUS> query_reg_value(HKEY key, const std::wstring& name) {
    RegValue v;
    for (;;) {
        // A 10-byte value takes two passes: the empty buffer asks for the size, then 10 bytes are
        // read. Had it grown to 14 meanwhile, ERROR_MORE_DATA would bring the new size and a third
        // pass.
        DWORD size = static_cast<DWORD>(v.data.size());
        const LSTATUS status = ::RegQueryValueExW(key, name.c_str(), nullptr, &v.type,
                                                  v.data.empty() ? nullptr : v.data.data(), &size);
        if (status == ERROR_SUCCESS && !v.data.empty()) {
            // The value may have shrunk since its size was asked for.
            v.data.resize(size);
            return v;
        }
        if (status == ERROR_SUCCESS && size == 0) return v;
        if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return std::unexpected(status);
        // First the size, then the data.
        v.data.resize(size == 0 ? 1 : size);
    }
}

std::wstring reg_text(const std::vector<BYTE>& data) {
    // An odd last byte is dropped: 5 bytes give 2 units.
    std::wstring units(data.size() / 2, L'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<wchar_t>(data[2 * i] | data[2 * i + 1] << 8);
    while (!units.empty() && units.back() == L'\0') units.pop_back();
    return units;
}

LSTATUS set_reg_text(HKEY key, const std::wstring& name, std::wstring_view text) {
    const std::wstring data(text);
    return ::RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
}

}  // namespace zorl::base::registry
