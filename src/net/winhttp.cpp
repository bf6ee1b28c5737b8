/*
 * Forwards WinHTTP calls to function pointers looked up in winhttp.dll at run time instead of
 * linking to them. Every wrapper goes through `call`, which picks one pointer from a single shared
 * `Library` table and supplies the value to return if the library can't be used. A load failure
 * therefore reaches callers as an ordinary failed WinHTTP call, and `load` gives its error code
 * directly.
 */
#include "src/net/winhttp.hpp"

#include "base/win.hpp"

namespace zorl_cli::winhttp {

namespace {

// The pointer types come from the Windows header through `decltype`, which never evaluates its
// operand, so signatures and calling conventions match without creating an import of the
// functions.
struct Library {
    // `resolve` leaves this alone; `load` returns it and `call` hands it on with each request.
    DWORD error = 0;
    decltype(&::WinHttpOpen) open = nullptr;
    decltype(&::WinHttpCloseHandle) close_handle = nullptr;
    decltype(&::WinHttpSetTimeouts) set_timeouts = nullptr;
    decltype(&::WinHttpSetOption) set_option = nullptr;
    decltype(&::WinHttpSetStatusCallback) set_status_callback = nullptr;
    decltype(&::WinHttpConnect) connect = nullptr;
    decltype(&::WinHttpOpenRequest) open_request = nullptr;
    decltype(&::WinHttpAddRequestHeaders) add_request_headers = nullptr;
    decltype(&::WinHttpSendRequest) send_request = nullptr;
    decltype(&::WinHttpReceiveResponse) receive_response = nullptr;
    decltype(&::WinHttpQueryHeaders) query_headers = nullptr;
    decltype(&::WinHttpQueryDataAvailable) query_data_available = nullptr;
    decltype(&::WinHttpReadData) read_data = nullptr;
    decltype(&::WinHttpCrackUrl) crack_url = nullptr;

    // The compiler can't check a name string against its member, so each pair must agree by hand.
    // A new function needs a member, a line here and a wrapper below.
    void resolve(zorl::base::SystemLibrary& dll) {
        dll.resolve("WinHttpOpen", open);
        dll.resolve("WinHttpCloseHandle", close_handle);
        dll.resolve("WinHttpSetTimeouts", set_timeouts);
        dll.resolve("WinHttpSetOption", set_option);
        dll.resolve("WinHttpSetStatusCallback", set_status_callback);
        dll.resolve("WinHttpConnect", connect);
        dll.resolve("WinHttpOpenRequest", open_request);
        dll.resolve("WinHttpAddRequestHeaders", add_request_headers);
        dll.resolve("WinHttpSendRequest", send_request);
        dll.resolve("WinHttpReceiveResponse", receive_response);
        dll.resolve("WinHttpQueryHeaders", query_headers);
        dll.resolve("WinHttpQueryDataAvailable", query_data_available);
        dll.resolve("WinHttpReadData", read_data);
        dll.resolve("WinHttpCrackUrl", crack_url);
    }
};

// Loaded once; the library stays for the life of the process.
const Library& library() { return zorl::base::system_functions<Library>(L"winhttp.dll"); }

// Calls the library's function, or fails with `failed` and the loader's error.
template <auto Member, typename R, typename... A>
R call(R failed, A... args) {
    // `Member` is a pointer to a data member: with `&Library::connect`, `lib.*Member` is the
    // pointer stored in `lib.connect`. `R` is deduced from `failed`, so that argument must have
    // the wrapper's exact return type; this is why handle wrappers pass `HINTERNET{}` and not
    // `nullptr`.
    const Library& lib = library();
    return zorl::base::call_loaded(lib.error, lib.*Member, failed, args...);
}

}  // namespace

// Asking for the error also fetches the table, so a caller can find out whether the library is
// usable before opening a session.
DWORD load() { return library().error; }

HINTERNET Open(LPCWSTR agent, DWORD access_type, LPCWSTR proxy, LPCWSTR bypass, DWORD flags) {
    return call<&Library::open>(HINTERNET{}, agent, access_type, proxy, bypass, flags);
}
// Inside this namespace the name hides the Win32 `CloseHandle`, which is for kernel handles and
// not for `HINTERNET`.
BOOL CloseHandle(HINTERNET handle) { return call<&Library::close_handle>(FALSE, handle); }
// The four timeouts are all `int`, so swapping two still compiles; the order must stay as WinHTTP
// has it.
BOOL SetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive) {
    return call<&Library::set_timeouts>(FALSE, handle, resolve, connect, send, receive);
}
BOOL SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length) {
    return call<&Library::set_option>(FALSE, handle, option, buffer, length);
}
// Null is a valid result here, meaning no callback was set before, so failure needs its own marker
// value.
WINHTTP_STATUS_CALLBACK SetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                          DWORD flags, DWORD_PTR reserved) {
    return call<&Library::set_status_callback>(WINHTTP_INVALID_STATUS_CALLBACK, handle, callback,
                                               flags, reserved);
}
HINTERNET Connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved) {
    return call<&Library::connect>(HINTERNET{}, session, server, port, reserved);
}
HINTERNET OpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR object, LPCWSTR version,
                      LPCWSTR referrer, LPCWSTR* accept_types, DWORD flags) {
    return call<&Library::open_request>(HINTERNET{}, connect, verb, object, version, referrer,
                                        accept_types, flags);
}
BOOL AddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers) {
    return call<&Library::add_request_headers>(FALSE, request, headers, length, modifiers);
}
BOOL SendRequest(HINTERNET request, LPCWSTR headers, DWORD headers_length, LPVOID optional,
                 DWORD optional_length, DWORD total_length, DWORD_PTR context) {
    return call<&Library::send_request>(FALSE, request, headers, headers_length, optional,
                                        optional_length, total_length, context);
}
BOOL ReceiveResponse(HINTERNET request, LPVOID reserved) {
    return call<&Library::receive_response>(FALSE, request, reserved);
}
// `buffer_length` and `index` are passed on as pointers, so what WinHTTP writes, such as the size
// needed when the buffer is too small, reaches the caller's variables.
BOOL QueryHeaders(HINTERNET request, DWORD info_level, LPCWSTR name, LPVOID buffer,
                  LPDWORD buffer_length, LPDWORD index) {
    return call<&Library::query_headers>(FALSE, request, info_level, name, buffer, buffer_length,
                                         index);
}
BOOL QueryDataAvailable(HINTERNET request, LPDWORD available) {
    return call<&Library::query_data_available>(FALSE, request, available);
}
// TRUE with `*read` at 0 marks the end of the body, so callers must check both the result and the
// count.
BOOL ReadData(HINTERNET request, LPVOID buffer, DWORD to_read, LPDWORD read) {
    return call<&Library::read_data>(FALSE, request, buffer, to_read, read);
}
// Needs no session or handle, but still depends on the loaded library.
BOOL CrackUrl(LPCWSTR url, DWORD url_length, DWORD flags, LPURL_COMPONENTS components) {
    return call<&Library::crack_url>(FALSE, url, url_length, flags, components);
}

}  // namespace zorl_cli::winhttp
