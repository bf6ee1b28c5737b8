// The pipe client check on real processes: this test program and copies of the stand-in
// child, against pin files of every shape, with the session test and the cache.
#include "src/service/peer_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/file.hpp"
#include "base/text.hpp"
#include "src/service/file_digest.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/sync.hpp"
#include "tests/support/temp_dir.hpp"

namespace zorl_service::peer {
namespace {

namespace fs = std::filesystem;

struct Pinned {
    zorl::test::TempDir tmp;
    fs::path data = tmp.path() / L"zorl-cli";
    CheckCache cache;

    Pinned() { fs::create_directories(data / L"state"); }
    void pin_text(std::string_view text) { tmp.write("zorl-cli/state/client.sha256", text); }
    void pin(const fs::path& exe) { pin_text("v1 " + *sha256_file(exe) + "\n"); }

    std::expected<PeerInfo, PeerError> check(std::uint32_t pid, std::uint32_t console) {
        return verify_process(pid, data, console, cache);
    }
    std::expected<PeerInfo, PeerError> check(std::uint32_t pid) {
        DWORD session = 0;
        ::ProcessIdToSessionId(pid, &session);
        return check(pid, session);
    }
};

// A copy of the stand-in child at `to`, so its file can be replaced under it.
fs::path copied_child(const fs::path& to) {
    fs::copy_file(zorl::test::test_child_path(), to);
    return to;
}

// The pinned copy of the stand-in child, running as the client.
struct PinnedClient : Pinned {
    fs::path exe = copied_child(tmp.path() / L"client.exe");
    zorl::test::Child client{exe, {L"sleep", L"60000"}, false};
    PinnedClient() { pin(exe); }
};

fs::path own_exe() { return *zorl::base::current_exe_path(); }
std::string own_image() { return zorl::base::path_to_utf8(own_exe()); }
std::uint32_t own_pid() { return ::GetCurrentProcessId(); }

// This test program pinned as the client, in its own session, and its refusal as unreadable.
struct PinnedSelf : Pinned {
    DWORD session = 0;
    std::string refusal = fmt::format("客户端不被允许：{}：{}", own_image(), unreadable_image);
    PinnedSelf() {
        pin(own_exe());
        ::ProcessIdToSessionId(own_pid(), &session);
    }
};

TEST(PipeClientCheck, ThePinDecidesAndItsShapeIsStrict) {
    const std::string digest = *sha256_file(own_exe());
    std::string upper = digest;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    struct Case {
        std::optional<std::string> pin;  // none: no pin file
        std::string reason;              // empty: accepted
    };
    const Case cases[] = {
        {"v1 " + digest + "\n", ""},
        {"v1 " + digest, ""},
        {"v1 " + upper + "\n", ""},
        {std::nullopt, std::string(not_pinned)},
        {"v1 " + digest + "\r\n", std::string(not_pinned)},
        {"v2 " + digest + "\n", std::string(not_pinned)},
        {"v1 " + digest.substr(1) + "\n", std::string(not_pinned)},
        {"v1 " + std::string(64, 'a') + "\n", std::string(digest_mismatch)},
    };
    for (const Case& c : cases) {
        Pinned p;
        if (c.pin) p.pin_text(*c.pin);
        const auto result = p.check(own_pid());
        if (c.reason.empty()) {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(result->image_path, own_image());
            EXPECT_EQ(result->label, "<hash-pin>");
            EXPECT_EQ(result->pid, own_pid());
            // The handle serves the watch on the client: it can be waited on.
            EXPECT_EQ(::WaitForSingleObject(result->process.get(), 0), DWORD{WAIT_TIMEOUT});
        } else {
            ASSERT_FALSE(result) << c.pin.value_or("<none>");
            EXPECT_EQ(result.error().text(),
                      fmt::format("客户端不被允许：{}：{}", own_image(), c.reason));
        }
    }
}

TEST(PipeClientCheck, OnlyTheConsoleSessionIsServed) {
    Pinned p;
    p.pin(own_exe());
    DWORD session = 0;
    ASSERT_TRUE(::ProcessIdToSessionId(own_pid(), &session));
    const auto other = p.check(own_pid(), session + 1);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), fmt::format("客户端进程 {} 在会话 {}，不是当前控制台会话 {}",
                                                own_pid(), session, session + 1));
    const auto no_console = p.check(own_pid(), 0xFFFF'FFFF);
    ASSERT_FALSE(no_console);
    EXPECT_THAT(no_console.error().text(), testing::EndsWith("不是当前控制台会话 4294967295"));

    // A process id that names no process has no session.
    const auto gone = p.check(0xFFFF'FFF0u, session);
    ASSERT_FALSE(gone);
    EXPECT_THAT(gone.error().text(), testing::StartsWith(fmt::format(
                                         "取客户端进程 {} 的会话 id 失败（Win32 ", 0xFFFF'FFF0u)));
}

TEST(PipeClientCheck, AnAcceptedProcessIsRememberedUntilThePinChanges) {
    PinnedClient p;
    const fs::path& exe = p.exe;
    const zorl::test::Child& client = p.client;
    ASSERT_TRUE(client.started());
    ASSERT_TRUE(p.check(client.pid()));
    EXPECT_EQ(p.cache.size(), 1u);

    // The file changes on disk: the running process is still accepted from the cache.
    const std::string pin_before = *zorl::base::read_file(p.data / L"state" / L"client.sha256");
    const fs::path moved = p.tmp.path() / L"client-old.exe";
    ASSERT_TRUE(::MoveFileW(exe.c_str(), moved.c_str()));
    fs::copy_file(zorl::test::fixture_path(L"svc_child.exe"), exe);
    EXPECT_TRUE(p.check(client.pid()));

    // A new pin is checked against the file again, which no longer matches it.
    p.pin_text("v1 " + std::string(64, 'b') + "\n");
    const auto repinned = p.check(client.pid());
    ASSERT_FALSE(repinned);
    EXPECT_THAT(repinned.error().text(), testing::EndsWith(std::string(digest_mismatch)));
    p.pin_text(pin_before);
    EXPECT_TRUE(p.check(client.pid()));
}

TEST(PipeClientCheck, OnlyImagesOnLocalFixedDrivesAreRead) {
    // C: is a fixed disk, N: a network drive, R: a removable one.
    std::vector<std::wstring> asked;
    const DriveTypeOf drives = [&](const std::wstring& root) -> unsigned {
        asked.push_back(root);
        if (root == L"C:\\" || root == L"c:\\") return DRIVE_FIXED;
        if (root == L"N:\\") return DRIVE_REMOTE;
        if (root == L"R:\\") return DRIVE_REMOVABLE;
        return DRIVE_NO_ROOT_DIR;
    };
    const std::pair<std::wstring, bool> cases[] = {
        {LR"(C:\Program Files\zorl-cli\zorl-cli.exe)", true},
        {LR"(c:/zorl-cli.exe)", true},
        {LR"(\\?\C:\zorl-cli.exe)", true},
        {LR"(N:\zorl-cli.exe)", false},
        {LR"(R:\zorl-cli.exe)", false},
        {LR"(Q:\zorl-cli.exe)", false},
        {LR"(\\host\share\zorl-cli.exe)", false},
        {LR"(\\?\UNC\host\share\zorl-cli.exe)", false},
        {LR"(\\.\C:\zorl-cli.exe)", false},
        {LR"(\\?\Volume{01234567-89ab-cdef-0123-456789abcdef}\zorl-cli.exe)", false},
        {LR"(\\?\GLOBALROOT\Device\Mup\host\share\zorl-cli.exe)", false},
        {LR"(C:zorl-cli.exe)", false},
        {L"zorl-cli.exe", false},
        {L"", false},
    };
    for (const auto& [path, local] : cases)
        EXPECT_EQ(on_local_fixed_drive(path, drives), local) << zorl::base::narrow(path);
    // Paths that are not on a drive letter never reach the drive test.
    EXPECT_EQ(asked,
              (std::vector<std::wstring>{L"C:\\", L"c:\\", L"C:\\", L"N:\\", L"R:\\", L"Q:\\"}));
    // The drive this test program runs from counts as a fixed disk here too.
    EXPECT_TRUE(on_local_fixed_drive(own_exe().wstring()));
}

TEST(PipeClientCheck, AnImageOffALocalDriveTooLargeOrTooSlowIsRefusedUnread) {
    PinnedSelf p;
    const DWORD session = p.session;
    const std::string& refusal = p.refusal;
    struct Case {
        std::string name;
        ImageLimits limits;
    };
    ImageLimits on_a_share;
    on_a_share.drive_type = [](const std::wstring&) -> unsigned { return DRIVE_REMOTE; };
    ImageLimits too_large;
    too_large.max_bytes = std::filesystem::file_size(own_exe()) - 1;
    ImageLimits too_late;
    too_late.deadline = std::chrono::steady_clock::now();
    const Case cases[] = {{"a network drive", on_a_share},
                          {"over the size limit", too_large},
                          {"past the deadline", too_late}};
    for (const Case& c : cases) {
        const auto checked = verify_process(own_pid(), p.data, session, p.cache, c.limits);
        ASSERT_FALSE(checked) << c.name;
        EXPECT_EQ(checked.error().text(), refusal) << c.name;
    }
    EXPECT_EQ(p.cache.size(), 0u);
    // Within every bound the same process is accepted.
    ImageLimits exact;
    exact.max_bytes = std::filesystem::file_size(own_exe());
    exact.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    EXPECT_TRUE(verify_process(own_pid(), p.data, session, p.cache, exact));
}

// The privileges of a token that are enabled.
std::set<std::wstring> enabled_privileges(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    std::set<std::wstring> names;
    if (size == 0 || !::GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size))
        return names;
    const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
        if (!(privileges->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED)) continue;
        wchar_t name[128];
        DWORD length = 128;
        LUID luid = privileges->Privileges[i].Luid;
        if (::LookupPrivilegeNameW(nullptr, &luid, name, &length)) names.insert(name);
    }
    return names;
}

// What the image's open saw of its own thread.
struct OpenSeen {
    std::mutex mutex;
    int opens = 0;
    DWORD thread = 0;
    bool impersonating = false;
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    std::set<std::wstring> privileges;

    void record() {
        const std::scoped_lock lock(mutex);
        ++opens;
        thread = ::GetCurrentThreadId();
        HANDLE raw = nullptr;
        impersonating = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
        if (!impersonating) return;
        const zorl::base::Handle token(raw);
        DWORD size = 0;
        ::GetTokenInformation(token.get(), TokenImpersonationLevel, &level, sizeof level, &size);
        privileges = enabled_privileges(token.get());
    }
};

// Whether the thread `id` acts as anyone but its process now.
bool still_impersonating(DWORD id) {
    const zorl::base::Handle thread(::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, id));
    if (!thread) return false;  // ended: it acts as nobody
    HANDLE raw = nullptr;
    if (::OpenThreadToken(thread.get(), TOKEN_QUERY, TRUE, &raw)) {
        ::CloseHandle(raw);
        return true;
    }
    return ::GetLastError() != ERROR_NO_TOKEN;
}

TEST(PipeClientCheck, TheImageIsOpenedAsTheClientsOwnUserAndNoThreadGoesOnAsIt) {
    // The client's token differs from this program's in one privilege: enabled in the
    // client, disabled here. (Wine gives every process the same user, so the privilege is
    // what tells the client's token from the service's.)
    PinnedClient p;
    const fs::path& exe = p.exe;
    const zorl::test::Child& client = p.client;
    ASSERT_TRUE(client.started());
    const std::wstring marker = L"SeShutdownPrivilege";
    {
        HANDLE own = nullptr;
        ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own));
        const zorl::base::Handle own_token(own);
        ASSERT_FALSE(enabled_privileges(own_token.get()).contains(marker));
        const zorl::base::Handle process(
            ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, client.pid()));
        HANDLE raw = nullptr;
        ASSERT_TRUE(::OpenProcessToken(process.get(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw));
        const zorl::base::Handle token(raw);
        TOKEN_PRIVILEGES enable{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
        ASSERT_TRUE(::LookupPrivilegeValueW(nullptr, marker.c_str(), &enable.Privileges[0].Luid));
        ASSERT_TRUE(::AdjustTokenPrivileges(token.get(), FALSE, &enable, 0, nullptr, nullptr));
        ASSERT_TRUE(enabled_privileges(token.get()).contains(marker));
    }
    DWORD session = 0;
    ::ProcessIdToSessionId(client.pid(), &session);

    // Every way out of the read: accepted, the open failing, a remote volume.
    struct Case {
        const char* what;
        bool opens;
        bool remote;
        bool accepted;
    };
    for (const Case& c :
         {Case{"accepted", true, false, true}, Case{"open fails", false, false, false},
          Case{"remote volume", true, true, false}}) {
        SCOPED_TRACE(c.what);
        auto seen = std::make_shared<OpenSeen>();
        ImageLimits limits;
        limits.open = [seen, opens = c.opens](const std::wstring& path) {
            seen->record();
            if (!opens) return zorl::base::FileHandle();
            return zorl::base::FileHandle(::CreateFileW(path.c_str(), GENERIC_READ,
                                                        FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                        nullptr, OPEN_EXISTING, 0, nullptr));
        };
        limits.on_remote = [remote = c.remote](HANDLE) { return remote; };
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        CheckCache cache;
        const auto checked = verify_process(client.pid(), p.data, session, cache, limits);
        EXPECT_EQ(checked.has_value(), c.accepted);
        if (!checked) {
            EXPECT_EQ(checked.error().text(),
                      fmt::format("客户端不被允许：{}：{}", zorl::base::path_to_utf8(exe),
                                  unreadable_image));
        }
        const std::scoped_lock lock(seen->mutex);
        EXPECT_EQ(seen->opens, 1);
        EXPECT_TRUE(seen->impersonating);
        EXPECT_EQ(seen->level, SecurityImpersonation);
        EXPECT_TRUE(seen->privileges.contains(marker));
        // The worker acts as itself again as soon as the image is open.
        EXPECT_NE(seen->thread, ::GetCurrentThreadId());
        EXPECT_FALSE(still_impersonating(seen->thread));
    }
    // Nor does the calling thread ever act as the client.
    EXPECT_FALSE(still_impersonating(::GetCurrentThreadId()));
}

TEST(PipeClientCheck, AnImageOnARemoteVolumeIsRefusedUnread) {
    PinnedSelf p;
    auto asked = std::make_shared<std::atomic<int>>(0);
    ImageLimits limits;
    limits.on_remote = [asked](HANDLE file) {
        // Asked of the open image itself.
        BY_HANDLE_FILE_INFORMATION info{};
        if (::GetFileInformationByHandle(file, &info)) ++*asked;
        return true;
    };
    const auto refused = verify_process(own_pid(), p.data, p.session, p.cache, limits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), p.refusal);
    EXPECT_EQ(asked->load(), 1);
    EXPECT_EQ(p.cache.size(), 0u);

    // The system's own answer for a file on this machine's disk, and for a handle whose volume
    // cannot be read at all.
    const zorl::base::FileHandle local(::CreateFileW(
        own_exe().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(local);
    EXPECT_FALSE(on_remote_volume(local.get()));
    EXPECT_TRUE(on_remote_volume(nullptr));
}

// An open that does not return by itself: a synchronous read of a pipe that nobody writes,
// which ends when it is cancelled, or a wait that nothing but the test ends.
struct StallingOpen {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    int ended = 0;
    std::vector<DWORD> read_errors;
    zorl::base::Handle release{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};

    ImageOpener opener(std::shared_ptr<StallingOpen> self, bool cancellable) {
        return [self, cancellable](const std::wstring&) {
            {
                const std::scoped_lock lock(self->mutex);
                ++self->started;
            }
            if (cancellable) {
                const std::wstring name =
                    zorl::base::widen(fmt::format(R"(\\.\pipe\zorl-stall-{}-{})",
                                                  ::GetCurrentProcessId(), ::GetCurrentThreadId()));
                const zorl::base::FileHandle server(
                    ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                       1, 4096, 4096, 0, nullptr));
                const zorl::base::FileHandle client(
                    ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
                char byte = 0;
                DWORD got = 0;
                const BOOL read = ::ReadFile(server.get(), &byte, 1, &got, nullptr);
                const std::scoped_lock lock(self->mutex);
                self->read_errors.push_back(read ? 0 : ::GetLastError());
            } else {
                ::WaitForSingleObject(self->release.get(), 60'000);
            }
            const std::scoped_lock lock(self->mutex);
            ++self->ended;
            self->changed.notify_all();
            return zorl::base::FileHandle();
        };
    }
    bool all_ended(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return ended == count; });
    }
};

TEST(PipeClientCheck, AnOpenThatStallsPastTheDeadlineIsLeftBehindInTime) {
    using namespace std::chrono_literals;
    PinnedSelf p;
    const DWORD session = p.session;
    const std::string& refusal = p.refusal;
    ASSERT_EQ(left_reads(), 0);
    const auto check = [&](ImageOpener open, std::chrono::milliseconds limit) {
        ImageLimits limits;
        limits.open = std::move(open);
        limits.deadline = std::chrono::steady_clock::now() + limit;
        return verify_process(own_pid(), p.data, session, p.cache, limits);
    };

    // A stalled open that can be cancelled: the check answers at its deadline and the open
    // is cancelled.
    auto cancelled = std::make_shared<StallingOpen>();
    auto t0 = std::chrono::steady_clock::now();
    const auto first = check(cancelled->opener(cancelled, true), 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), refusal);
    // Nothing but the cancellation ends that read (wine reports it as aborted, or now and then
    // as a read of nothing).
    ASSERT_TRUE(cancelled->all_ended(1));
    ASSERT_EQ(cancelled->read_errors.size(), 1u);
    EXPECT_THAT(cancelled->read_errors[0],
                testing::AnyOf(DWORD{ERROR_OPERATION_ABORTED}, DWORD{0}));
    EXPECT_TRUE(zorl::test::eventually([] { return left_reads() == 0; }));

    // Stalls that nothing cancels: each check still answers at its deadline; while two of them
    // run on, the next client is refused at once, unread.
    auto stuck = std::make_shared<StallingOpen>();
    for (int i = 0; i < max_left_reads; ++i) {
        t0 = std::chrono::steady_clock::now();
        const auto late = check(stuck->opener(stuck, false), 200ms);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().text(), refusal);
    }
    EXPECT_EQ(left_reads(), max_left_reads);
    t0 = std::chrono::steady_clock::now();
    const auto crowded = check(stuck->opener(stuck, false), 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ASSERT_FALSE(crowded);
    EXPECT_EQ(crowded.error().text(), refusal);
    {
        const std::scoped_lock lock(stuck->mutex);
        EXPECT_EQ(stuck->started, max_left_reads);
    }
    // Once they end, clients are read again.
    ::SetEvent(stuck->release.get());
    ASSERT_TRUE(stuck->all_ended(max_left_reads));
    EXPECT_TRUE(zorl::test::eventually([] { return left_reads() == 0; }));
    EXPECT_TRUE(check({}, 30s));
}

TEST(PipeClientCheck, TheCacheIsEmptiedWhenItIsFull) {
    CheckCache cache;
    for (std::uint32_t pid = 1; pid <= 16; ++pid) cache.add({"a.exe", "pin", 7, pid});
    EXPECT_EQ(cache.size(), 16u);
    EXPECT_TRUE(cache.contains({"a.exe", "pin", 7, 1}));
    cache.add({"a.exe", "pin", 7, 17});
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_FALSE(cache.contains({"a.exe", "pin", 7, 1}));
    EXPECT_TRUE(cache.contains({"a.exe", "pin", 7, 17}));
    EXPECT_FALSE(cache.contains({"a.exe", "other pin", 7, 17}));
    EXPECT_FALSE(cache.contains({"a.exe", "pin", 8, 17}));
}

}  // namespace
}  // namespace zorl_service::peer
