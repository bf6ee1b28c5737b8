// WinHTTP, loaded when it is first used.
//
// The library (and what it loads in turn) costs the process memory for its whole life, and
// the client may go for a long time without a request; so it is not imported, but loaded
// from the system folder at the first call of any function here. Each function is WinHTTP's
// of the same name without the prefix (winhttp::Open is WinHttpOpen) and behaves the same;
// while the library cannot be loaded, each fails as WinHTTP's own do (FALSE, or a null
// handle) with the loader's error as the thread's last error.
#pragma once

#include <windows.h>
#include <winhttp.h>

namespace zorl_cli::winhttp {

// The loader's error: 0 once the library and its functions are loaded. Loads it.
DWORD load();

HINTERNET Open(LPCWSTR agent, DWORD access_type, LPCWSTR proxy, LPCWSTR bypass, DWORD flags);
BOOL CloseHandle(HINTERNET handle);
BOOL SetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive);
BOOL SetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD length);
WINHTTP_STATUS_CALLBACK SetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                          DWORD flags, DWORD_PTR reserved);
HINTERNET Connect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved);
HINTERNET OpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR object, LPCWSTR version,
                      LPCWSTR referrer, LPCWSTR* accept_types, DWORD flags);
BOOL AddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers);
BOOL SendRequest(HINTERNET request, LPCWSTR headers, DWORD headers_length, LPVOID optional,
                 DWORD optional_length, DWORD total_length, DWORD_PTR context);
BOOL ReceiveResponse(HINTERNET request, LPVOID reserved);
BOOL QueryHeaders(HINTERNET request, DWORD info_level, LPCWSTR name, LPVOID buffer,
                  LPDWORD buffer_length, LPDWORD index);
BOOL QueryDataAvailable(HINTERNET request, LPDWORD available);
BOOL ReadData(HINTERNET request, LPVOID buffer, DWORD to_read, LPDWORD read);
BOOL CrackUrl(LPCWSTR url, DWORD url_length, DWORD flags, LPURL_COMPONENTS components);

}  // namespace zorl_cli::winhttp
