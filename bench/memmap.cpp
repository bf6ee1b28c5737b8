// memmap: prints the committed memory of a running process by what holds it, for
// bench/idle_cost.sh. Usage: memmap.exe NAME.exe (the first process of that image name).
//
// One line per committed region, "BASE SIZE KIND LABEL" (hexadecimal base and size):
//   image  MODULE    a region inside a loaded module (its sections, as the loader made them)
//   stack  TID       the stack of a thread, from its deallocation base to its stack base
//   teb    TID       a thread's environment block
//   heap   N         a region of one of the process heaps (N: its index)
//   private -        any other private memory (large heap blocks, the loader's, wine's own)
//   mapped  -        a view of a section (files, shared memory)
// then one line "thread-start MODULE+OFFSET" for each thread and one line "threads N".
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct Range {
    std::uintptr_t begin, end;
    std::string kind, label;
};

std::string narrow(const wchar_t* w) {
    std::string s;
    for (; *w; ++w) s += (*w < 128) ? static_cast<char>(*w) : '?';
    return s;
}

template <class T>
bool read(HANDLE process, std::uintptr_t at, T& out) {
    SIZE_T got = 0;
    return ::ReadProcessMemory(process, reinterpret_cast<LPCVOID>(at), &out, sizeof out, &got) &&
           got == sizeof out;
}

using QueryThread = NTSTATUS(NTAPI*)(HANDLE, THREADINFOCLASS, PVOID, ULONG, PULONG);
using QueryProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

struct ThreadBasic {
    NTSTATUS status;
    PVOID teb;
    CLIENT_ID client;
    ULONG_PTR affinity;
    LONG priority, base_priority;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: memmap NAME.exe\n");
        return 2;
    }
    DWORD pid = 0;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return 3;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL ok = ::Process32FirstW(snap, &pe); ok; ok = ::Process32NextW(snap, &pe)) {
        if (::_wcsicmp(pe.szExeFile, argv[1]) == 0) {
            pid = pe.th32ProcessID;
            break;
        }
    }
    if (pid == 0) {
        std::fprintf(stderr, "memmap: no process %ls\n", argv[1]);
        return 1;
    }
    HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!process) return 4;
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto query_thread =
        reinterpret_cast<QueryThread>(::GetProcAddress(ntdll, "NtQueryInformationThread"));
    auto query_process =
        reinterpret_cast<QueryProcess>(::GetProcAddress(ntdll, "NtQueryInformationProcess"));

    std::vector<Range> known;
    // Modules.
    HMODULE mods[1024];
    DWORD needed = 0;
    if (::EnumProcessModules(process, mods, sizeof mods, &needed)) {
        for (DWORD i = 0; i < needed / sizeof(HMODULE) && i < 1024; ++i) {
            MODULEINFO info{};
            wchar_t name[MAX_PATH];
            if (!::GetModuleInformation(process, mods[i], &info, sizeof info)) continue;
            if (!::GetModuleBaseNameW(process, mods[i], name, MAX_PATH)) name[0] = 0;
            const auto b = reinterpret_cast<std::uintptr_t>(info.lpBaseOfDll);
            known.push_back({b, b + info.SizeOfImage, "image", narrow(name)});
        }
    }
    // Threads: stacks and TEBs.
    int threads = 0;
    std::vector<std::uintptr_t> starts;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    for (BOOL ok = ::Thread32First(snap, &te); ok; ok = ::Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID != pid) continue;
        ++threads;
        HANDLE t = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, te.th32ThreadID);
        if (!t) continue;
        ThreadBasic tb{};
        if (query_thread &&
            query_thread(t, static_cast<THREADINFOCLASS>(0), &tb, sizeof tb, nullptr) == 0) {
            const auto teb = reinterpret_cast<std::uintptr_t>(tb.teb);
            NT_TIB tib{};
            std::uintptr_t dealloc = 0;
            const std::string tid = std::to_string(te.th32ThreadID);
            if (read(process, teb, tib) && read(process, teb + 0x1478, dealloc)) {
                const auto top = reinterpret_cast<std::uintptr_t>(tib.StackBase);
                const auto low =
                    dealloc ? dealloc : reinterpret_cast<std::uintptr_t>(tib.StackLimit);
                known.push_back({low, top, "stack", tid});
            }
            known.push_back({teb, teb + 0x2000, "teb", tid});
            std::uintptr_t start = 0;
            if (query_thread(t, static_cast<THREADINFOCLASS>(9), &start, sizeof start, nullptr) ==
                0)
                starts.push_back(start);
        }
        ::CloseHandle(t);
    }
    ::CloseHandle(snap);
    // Heaps, from the process environment block.
    std::vector<std::uintptr_t> heaps;
    PROCESS_BASIC_INFORMATION pbi{};
    if (query_process &&
        query_process(process, ProcessBasicInformation, &pbi, sizeof pbi, nullptr) == 0) {
        const auto peb = reinterpret_cast<std::uintptr_t>(pbi.PebBaseAddress);
        std::uint32_t count = 0;
        std::uintptr_t list = 0;
        if (read(process, peb + 0xE8, count) && read(process, peb + 0xF0, list) && count < 256) {
            for (std::uint32_t i = 0; i < count; ++i) {
                std::uintptr_t h = 0;
                if (read(process, list + i * sizeof(std::uintptr_t), h)) heaps.push_back(h);
            }
        }
    }

    std::uintptr_t at = 0;
    MEMORY_BASIC_INFORMATION mbi{};
    while (::VirtualQueryEx(process, reinterpret_cast<LPCVOID>(at), &mbi, sizeof mbi) ==
           sizeof mbi) {
        const auto b = reinterpret_cast<std::uintptr_t>(mbi.BaseAddress);
        const std::uintptr_t e = b + mbi.RegionSize;
        if (e <= at) break;
        at = e;
        if (mbi.State != MEM_COMMIT) continue;
        std::string kind = mbi.Type == MEM_IMAGE    ? "image"
                           : mbi.Type == MEM_MAPPED ? "mapped"
                                                    : "private";
        std::string label = "-";
        const auto alloc = reinterpret_cast<std::uintptr_t>(mbi.AllocationBase);
        for (std::size_t i = 0; i < heaps.size(); ++i) {
            if (alloc == heaps[i]) {
                kind = "heap";
                label = std::to_string(i);
            }
        }
        // Split the region where known ranges lie inside it.
        std::uintptr_t p = b;
        while (p < e) {
            const Range* hit = nullptr;
            std::uintptr_t next = e;
            for (const auto& r : known) {
                if (r.begin <= p && p < r.end) {
                    hit = &r;
                    next = std::min(next, r.end);
                } else if (r.begin > p && r.begin < next) {
                    next = r.begin;
                }
            }
            std::printf("%llx %llx %s %s\n", static_cast<unsigned long long>(p),
                        static_cast<unsigned long long>(next - p),
                        hit ? hit->kind.c_str() : kind.c_str(),
                        hit ? hit->label.c_str() : label.c_str());
            p = next;
        }
    }
    // Where each thread started, as module+offset.
    for (const auto start : starts) {
        std::string where = "?";
        for (const auto& r : known) {
            if (r.kind == "image" && r.begin <= start && start < r.end) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "+0x%llx",
                              static_cast<unsigned long long>(start - r.begin));
                where = r.label + buf;
            }
        }
        std::printf("thread-start %s\n", where.c_str());
    }
    std::printf("threads %d\n", threads);
    return 0;
}
