/*
 * Forwards calls to functions of system DLLs that are loaded at run time instead of imported. Each
 * library has a table with an error code and typed function pointers, which its resolve method
 * looks up by export name. A wrapper gets the table from system_functions and passes call_loaded
 * the error, the pointer, the value to return on failure and the arguments. The bcrypt wrappers
 * share one helper for this, and the last two functions sit in the global namespace with C
 * linkage.
 */
#include "base/system_api.hpp"

#include <winsock2.h>
#include <iphlpapi.h>
#include <mswsock.h>
#include <wininet.h>
#include <wtsapi32.h>

#include "base/win.hpp"

namespace zorl::base::sys {
namespace {

// Negative as an NTSTATUS (-1073741515), so a caller that tests for status < 0, as fill_random
// does, takes a missing library for an ordinary failure.
constexpr NTSTATUS status_dll_not_found = static_cast<NTSTATUS>(0xC0000135L);

// The functions used from bcrypt.dll. decltype takes each signature from the SDK declaration
// without evaluating it, so a pointer cannot drift from the real prototype and naming the function
// here adds no import. An error of 0 means the library loaded.
struct Bcrypt {
    DWORD error = 0;
    // The leading :: selects the SDK's function; the wrappers in this namespace have the same
    // names.
    decltype(&::BCryptOpenAlgorithmProvider) open_algorithm_provider = nullptr;
    decltype(&::BCryptCloseAlgorithmProvider) close_algorithm_provider = nullptr;
    decltype(&::BCryptSetProperty) set_property = nullptr;
    decltype(&::BCryptCreateHash) create_hash = nullptr;
    decltype(&::BCryptHashData) hash_data = nullptr;
    decltype(&::BCryptFinishHash) finish_hash = nullptr;
    decltype(&::BCryptDestroyHash) destroy_hash = nullptr;
    decltype(&::BCryptDeriveKeyPBKDF2) derive_key_pbkdf2 = nullptr;
    decltype(&::BCryptGenerateSymmetricKey) generate_symmetric_key = nullptr;
    decltype(&::BCryptDestroyKey) destroy_key = nullptr;
    decltype(&::BCryptEncrypt) encrypt = nullptr;
    decltype(&::BCryptDecrypt) decrypt = nullptr;
    decltype(&::BCryptGenRandom) gen_random = nullptr;

    // Pairs each export name with its pointer. The compiler cannot check the pairing:
    // BCryptEncrypt and BCryptDecrypt have the same signature, so swapping their pointers would
    // still build. A new function needs a field, a line here and a wrapper below.
    void resolve(SystemLibrary& dll) {
        dll.resolve("BCryptOpenAlgorithmProvider", open_algorithm_provider);
        dll.resolve("BCryptCloseAlgorithmProvider", close_algorithm_provider);
        dll.resolve("BCryptSetProperty", set_property);
        dll.resolve("BCryptCreateHash", create_hash);
        dll.resolve("BCryptHashData", hash_data);
        dll.resolve("BCryptFinishHash", finish_hash);
        dll.resolve("BCryptDestroyHash", destroy_hash);
        dll.resolve("BCryptDeriveKeyPBKDF2", derive_key_pbkdf2);
        dll.resolve("BCryptGenerateSymmetricKey", generate_symmetric_key);
        dll.resolve("BCryptDestroyKey", destroy_key);
        dll.resolve("BCryptEncrypt", encrypt);
        dll.resolve("BCryptDecrypt", decrypt);
        dll.resolve("BCryptGenRandom", gen_random);
    }
};

// Has the same shape as Bcrypt, an error and a resolve method, which lets system_functions and
// call_loaded serve all the tables alike.
struct IpHelper {
    DWORD error = 0;
    decltype(&::GetAdaptersAddresses) get_adapters_addresses = nullptr;
    void resolve(SystemLibrary& dll) {
        dll.resolve("GetAdaptersAddresses", get_adapters_addresses);
    }
};

struct WinInet {
    DWORD error = 0;
    decltype(&::InternetSetOptionW) set_option = nullptr;
    void resolve(SystemLibrary& dll) { dll.resolve("InternetSetOptionW", set_option); }
};

struct Wts {
    DWORD error = 0;
    decltype(&::WTSQueryUserToken) query_user_token = nullptr;
    void resolve(SystemLibrary& dll) { dll.resolve("WTSQueryUserToken", query_user_token); }
};

// Both functions come from one library and share one error, so they are available or missing
// together.
struct WinsockExtensions {
    DWORD error = 0;
    decltype(&::AcceptEx) accept_ex = nullptr;
    decltype(&::GetAcceptExSockaddrs) get_accept_ex_sockaddrs = nullptr;
    void resolve(SystemLibrary& dll) {
        dll.resolve("AcceptEx", accept_ex);
        dll.resolve("GetAcceptExSockaddrs", get_accept_ex_sockaddrs);
    }
};

// The one place that names the DLL, so call_bcrypt and bcrypt_failure consult the same table.
const Bcrypt& bcrypt() { return system_functions<Bcrypt>(L"bcrypt.dll"); }

// Calls bcrypt's function `Member`, or fails with STATUS_DLL_NOT_FOUND.
template <auto Member, typename... A>
NTSTATUS call_bcrypt(A... args) {
    // Member is a pointer to a field of Bcrypt, fixed at compile time; lib.*Member reads the
    // function pointer from it. Arguments travel by value, which suits handles, sizes and
    // pointers; results come back through the pointers.
    const Bcrypt& lib = bcrypt();
    return call_loaded(lib.error, lib.*Member, status_dll_not_found, args...);
}

}  // namespace

// A provider opened here must be closed with BCryptCloseAlgorithmProvider, after the hashes and
// keys made from it are destroyed.
NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* algorithm, LPCWSTR id,
                                     LPCWSTR implementation, ULONG flags) {
    return call_bcrypt<&Bcrypt::open_algorithm_provider>(algorithm, id, implementation, flags);
}
NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm, ULONG flags) {
    return call_bcrypt<&Bcrypt::close_algorithm_provider>(algorithm, flags);
}
// The object may be a provider, hash or key handle, as BCRYPT_HANDLE covers them all.
NTSTATUS BCryptSetProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR input, ULONG size,
                           ULONG flags) {
    return call_bcrypt<&Bcrypt::set_property>(object, property, input, size, flags);
}
// The secret matters only for a provider opened with the HMAC flag; a plain hash passes null and
// 0. A caller's hash_object buffer must stay alive until BCryptDestroyHash.
NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE algorithm, BCRYPT_HASH_HANDLE* hash, PUCHAR hash_object,
                          ULONG object_size, PUCHAR secret, ULONG secret_size, ULONG flags) {
    return call_bcrypt<&Bcrypt::create_hash>(algorithm, hash, hash_object, object_size, secret,
                                             secret_size, flags);
}
// May be called repeatedly to hash data in pieces, until BCryptFinishHash; after that the hash
// takes no more input unless it was created as reusable.
NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hash, PUCHAR input, ULONG size, ULONG flags) {
    return call_bcrypt<&Bcrypt::hash_data>(hash, input, size, flags);
}
NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hash, PUCHAR output, ULONG size, ULONG flags) {
    return call_bcrypt<&Bcrypt::finish_hash>(hash, output, size, flags);
}
NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hash) {
    return call_bcrypt<&Bcrypt::destroy_hash>(hash);
}
// The prf provider must have been opened with the HMAC flag, since PBKDF2 runs on a keyed hash.
NTSTATUS BCryptDeriveKeyPBKDF2(BCRYPT_ALG_HANDLE prf, PUCHAR password, ULONG password_size,
                               PUCHAR salt, ULONG salt_size, ULONGLONG iterations, PUCHAR key,
                               ULONG key_size, ULONG flags) {
    return call_bcrypt<&Bcrypt::derive_key_pbkdf2>(prf, password, password_size, salt, salt_size,
                                                   iterations, key, key_size, flags);
}
// A caller's key_object buffer must outlive the key: destroy the key first, then free the buffer.
NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE* key,
                                    PUCHAR key_object, ULONG object_size, PUCHAR secret,
                                    ULONG secret_size, ULONG flags) {
    return call_bcrypt<&Bcrypt::generate_symmetric_key>(algorithm, key, key_object, object_size,
                                                        secret, secret_size, flags);
}
NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE key) { return call_bcrypt<&Bcrypt::destroy_key>(key); }
// The iv buffer is updated in place for chaining, so a caller that needs the original value again
// must pass a copy. With a null output, the call only stores the needed size in result.
NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG input_size, VOID* padding,
                       PUCHAR iv, ULONG iv_size, PUCHAR output, ULONG output_size, ULONG* result,
                       ULONG flags) {
    return call_bcrypt<&Bcrypt::encrypt>(key, input, input_size, padding, iv, iv_size, output,
                                         output_size, result, flags);
}
// For authenticated modes, padding points to the structure with the nonce and tag; on a tag
// mismatch the call fails and the output must not be used.
NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG input_size, VOID* padding,
                       PUCHAR iv, ULONG iv_size, PUCHAR output, ULONG output_size, ULONG* result,
                       ULONG flags) {
    return call_bcrypt<&Bcrypt::decrypt>(key, input, input_size, padding, iv, iv_size, output,
                                         output_size, result, flags);
}
NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, PUCHAR buffer, ULONG size, ULONG flags) {
    return call_bcrypt<&Bcrypt::gen_random>(algorithm, buffer, size, flags);
}

// Tells a library that did not load from a call that failed: fill_random asks here after a failure
// to choose its message.
std::optional<Win32Error> bcrypt_failure() {
    const DWORD error = bcrypt().error;
    if (error == 0) return std::nullopt;
    return Win32Error(error);
}

// This API returns a Win32 code rather than a BOOL, so the load error itself serves as the failure
// value: a load that failed with 126 returns 126. When the buffer is too small, the API returns
// ERROR_BUFFER_OVERFLOW and stores the needed size in size.
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, PVOID reserved, PVOID adapters, PULONG size) {
    const auto& lib = system_functions<IpHelper>(L"iphlpapi.dll");
    return call_loaded(lib.error, lib.get_adapters_addresses, static_cast<ULONG>(lib.error), family,
                       flags, reserved, static_cast<PIP_ADAPTER_ADDRESSES>(adapters), size);
}

BOOL InternetSetOptionW(PVOID internet, DWORD option, PVOID buffer, DWORD size) {
    const auto& lib = system_functions<WinInet>(L"wininet.dll");
    return call_loaded(lib.error, lib.set_option, FALSE, static_cast<HINTERNET>(internet), option,
                       buffer, size);
}

// On success the token belongs to the caller, who must close it. Windows grants it only to a
// caller with the SE_TCB_NAME privilege, such as a service running as LocalSystem.
BOOL WTSQueryUserToken(ULONG session, PHANDLE token) {
    const auto& lib = system_functions<Wts>(L"wtsapi32.dll");
    return call_loaded(lib.error, lib.query_user_token, FALSE, session, token);
}

}  // namespace zorl::base::sys

// Boost.Asio calls these two by name; defining them here keeps mswsock.dll out of the
// programs' import tables. They forward to the system folder's library.
extern "C" BOOL WINAPI AcceptEx(SOCKET listen_socket, SOCKET accept_socket, PVOID output,
                                DWORD receive_size, DWORD local_size, DWORD remote_size,
                                LPDWORD received, LPOVERLAPPED overlapped) {
    using zorl::base::sys::WinsockExtensions;
    const auto& lib = zorl::base::system_functions<WinsockExtensions>(L"mswsock.dll");
    // AcceptEx also returns FALSE for an accept that is still pending, with ERROR_IO_PENDING as
    // the last error, so FALSE alone does not mean failure.
    return zorl::base::call_loaded(lib.error, lib.accept_ex, FALSE, listen_socket, accept_socket,
                                   output, receive_size, local_size, remote_size, received,
                                   overlapped);
}

extern "C" VOID WINAPI GetAcceptExSockaddrs(PVOID output, DWORD receive_size, DWORD local_size,
                                            DWORD remote_size, sockaddr** local, LPINT local_length,
                                            sockaddr** remote, LPINT remote_length) {
    using zorl::base::sys::WinsockExtensions;
    const auto& lib = zorl::base::system_functions<WinsockExtensions>(L"mswsock.dll");
    // With no return value to carry a failure, this function checks the error itself and clears
    // its outputs instead of calling through the pointer.
    if (lib.error != 0) {
        // Never reached after a successful AcceptEx: that needed the same library.
        *local = *remote = nullptr;
        *local_length = *remote_length = 0;
        return;
    }
    // The three sizes must match those given to AcceptEx, as they locate the addresses. The
    // returned pointers lead into the output buffer and last only as long as it does.
    lib.get_accept_ex_sockaddrs(output, receive_size, local_size, remote_size, local, local_length,
                                remote, remote_length);
}
