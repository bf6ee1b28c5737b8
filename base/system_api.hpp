// The functions the programs take from system libraries that are not on the system's
// KnownDLLs list (bcrypt, iphlpapi, wininet, wtsapi32, mswsock). The loader would look for
// those beside the program first, where anyone who can write to a download folder can put a
// library of that name; so no program imports them. Each library is loaded from the system
// folder only, when one of its functions is first called, and stays loaded.
//
// Each function here has the signature and the failure convention of the Windows function
// of the same name (types the call sites' own headers name are passed as plain pointers, so
// this header needs only <windows.h> and <bcrypt.h>). A library, or one of its functions,
// that cannot be loaded makes every call fail in that convention with the loader's error,
// never crash.
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <optional>

#include "base/win_error.hpp"

namespace zorl::base::sys {

// bcrypt.dll: STATUS_DLL_NOT_FOUND (0xC0000135) when the library is unavailable.
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR id,
                                     LPCWSTR implementation, ULONG flags);
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags);
NTSTATUS BCryptSetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR input, ULONG size,
                           ULONG flags);
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, PUCHAR hash_object,
                          ULONG object_size, PUCHAR secret, ULONG secret_size, ULONG flags);
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG size, ULONG flags);
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG size, ULONG flags);
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash);
NTSTATUS BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE prf, PUCHAR password, ULONG password_size,
                               PUCHAR salt, ULONG salt_size, ULONGLONG iterations, PUCHAR key,
                               ULONG key_size, ULONG flags);
NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key,
                                    PUCHAR key_object, ULONG object_size, PUCHAR secret,
                                    ULONG secret_size, ULONG flags);
NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key);
NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG input_size, VOID* padding,
                       PUCHAR iv, ULONG iv_size, PUCHAR output, ULONG output_size, ULONG* result,
                       ULONG flags);
NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG input_size, VOID* padding,
                       PUCHAR iv, ULONG iv_size, PUCHAR output, ULONG output_size, ULONG* result,
                       ULONG flags);
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG size, ULONG flags);

// iphlpapi.dll: the loader's error code when the library is unavailable. `adapters` is the
// IP_ADAPTER_ADDRESSES buffer.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved, PVOID adapters, PULONG size);

// wininet.dll: FALSE and the loader's error as the last error when it is unavailable.
// `internet` is an HINTERNET.
BOOL InternetSetOptionW(PVOID internet, DWORD option, PVOID buffer, DWORD size);

// wtsapi32.dll: FALSE and the loader's error as the last error when it is unavailable.
BOOL WTSQueryUserToken(ULONG session, PHANDLE token);

// Why bcrypt.dll cannot be used (which loads it, when it was not loaded yet): none when it
// loaded with every function above.
std::optional<Win32Error> bcrypt_failure();

}  // namespace zorl::base::sys
