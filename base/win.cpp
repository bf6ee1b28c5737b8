#include "base/win.hpp"

#include "base/text.hpp"

namespace zorl::base {

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n != 0 && buffer != nullptr) {
        std::wstring_view w(buffer, n);
        while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' '))
            w.remove_suffix(1);
        text = narrow(w);
    }
    if (buffer != nullptr) ::LocalFree(buffer);
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

std::string Win32Error::message() const { return system_message(code); }

std::string Win32Error::describe() const {
    return message() + " (os error " + std::to_string(code) + ")";
}

FileHandle open_null_device(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return FileHandle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    OPEN_EXISTING, 0, nullptr));
}

std::expected<InheritList, Win32Error> InheritList::make(std::vector<HANDLE> handles) {
    InheritList list;
    list.handles_ = std::make_unique<std::vector<HANDLE>>(std::move(handles));
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto buffer = std::make_unique<std::uint64_t[]>((size + 7) / 8);
    auto* raw = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.get());
    if (!::InitializeProcThreadAttributeList(raw, 1, 0, &size))
        return std::unexpected(Win32Error::last());
    list.buffer_ = std::move(buffer);  // from here on the destructor deletes the list
    if (!::UpdateProcThreadAttribute(raw, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     list.handles_->data(), list.handles_->size() * sizeof(HANDLE),
                                     nullptr, nullptr))
        return std::unexpected(Win32Error::last());
    return list;
}

InheritList::~InheritList() {
    if (buffer_) ::DeleteProcThreadAttributeList(get());
}

}  // namespace zorl::base
