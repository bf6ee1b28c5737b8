#include "base/win.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

// The pseudo console functions of kernel32 (Windows 10 1809 on), which the cross headers do
// not declare.
using HPCON = void*;
extern "C" HRESULT WINAPI CreatePseudoConsole(COORD size, HANDLE input, HANDLE output, DWORD flags,
                                              HPCON* console);
extern "C" void WINAPI ClosePseudoConsole(HPCON console);

namespace zorl::base {
namespace {

constexpr DWORD_PTR pseudo_console_attribute = ProcThreadAttributeValue(22, FALSE, TRUE, FALSE);

// What a terminal shows of `sent`: the text without its control sequences (cursor, colours,
// titles) and carriage returns.
std::string without_control_sequences(const std::string& sent) {
    std::string text;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i] != '\x1b') {
            if (sent[i] != '\r') text += sent[i];
            continue;
        }
        if (i + 1 < sent.size() && sent[i + 1] == '[') {  // CSI: up to its final byte
            for (i += 2; i < sent.size() && !(sent[i] >= 0x40 && sent[i] <= 0x7E); ++i) {
            }
        } else if (i + 1 < sent.size() && sent[i + 1] == ']') {  // OSC: up to BEL or ST
            for (i += 2; i < sent.size() && sent[i] != '\a' &&
                         !(sent[i] == '\x1b' && i + 1 < sent.size() && sent[i + 1] == '\\');
                 ++i) {
            }
            if (i < sent.size() && sent[i] == '\x1b') ++i;
        } else {
            ++i;  // a two-byte sequence
        }
    }
    return text;
}

// test_child with `args` started in a new pseudo console, and what that console showed,
// as the UTF-8 text that it sent to its terminal; empty when the console or the child could not
// be made.
std::string shown_on_a_console(const std::vector<std::wstring>& args) {
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    if (!::CreatePipe(&in_read, &in_write, nullptr, 0)) return {};
    Handle keep_in_read(in_read), keep_in_write(in_write);
    if (!::CreatePipe(&out_read, &out_write, nullptr, 0)) return {};
    Handle terminal(out_read), keep_out_write(out_write);
    HPCON console = nullptr;
    if (FAILED(::CreatePseudoConsole({120, 30}, in_read, out_write, 0, &console))) {
        ADD_FAILURE() << "no pseudo console";
        return {};
    }
    // The console holds its own ends now.
    keep_in_read.reset();
    keep_out_write.reset();
    std::string sent;
    std::thread reader([&] {
        char buffer[4096];
        DWORD n = 0;
        while (::ReadFile(terminal.get(), buffer, sizeof buffer, &n, nullptr) && n > 0)
            sent.append(buffer, n);
    });

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    ::InitializeProcThreadAttributeList(attributes, 1, 0, &size);
    ::UpdateProcThreadAttribute(attributes, 0, pseudo_console_attribute, console, sizeof console,
                                nullptr, nullptr);
    const std::wstring exe = zorl::test::test_child_path().wstring();
    std::wstring cmd = zorl::test::command_line(exe, args);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                         EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                         &pi)) {
        ::CloseHandle(pi.hThread);
        EXPECT_EQ(::WaitForSingleObject(pi.hProcess, 30'000), WAIT_OBJECT_0);
        DWORD code = 1;
        ::GetExitCodeProcess(pi.hProcess, &code);
        EXPECT_EQ(code, 0u) << "test_child failed";
        ::CloseHandle(pi.hProcess);
    } else {
        ADD_FAILURE() << "could not start test_child: Win32 " << ::GetLastError();
    }
    ::DeleteProcThreadAttributeList(attributes);
    ::ClosePseudoConsole(console);  // ends the output, so the reader ends
    reader.join();

    return without_control_sequences(sent);
}

// test_child with `args` started with `error` as its only standard handle; waits for its end.
void run_with_standard_error(const std::vector<std::wstring>& args, HANDLE error) {
    const std::wstring exe = zorl::test::test_child_path().wstring();
    const auto child =
        process::start(exe, zorl::test::command_line(exe, args), 0, {.error = error});
    ASSERT_TRUE(child.has_value()) << "Win32 " << child.error().code;
    EXPECT_TRUE(child->wait(std::chrono::seconds(30)));
}

constexpr char kLine[] = "zorl-cli: 菜单退出，先拆隧道\n";

TEST(Win32, HandlesCloseOnceAndMove) {
    Handle a(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(a.valid());
    const HANDLE raw = a.get();
    Handle b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    b.reset();
    EXPECT_FALSE(b.valid());
    DWORD flags = 0;
    EXPECT_FALSE(::GetHandleInformation(raw, &flags));  // closed
}

// A library or a function that cannot be had is an error value, and a call through it fails
// with that error in the function's own convention.
TEST(SystemLibrary, AMissingLibraryOrFunctionIsAnErrorNotACall) {
    struct Case {
        const wchar_t* file;
        const char* function;
        DWORD error;
    };
    const Case cases[] = {
        {L"zorl-no-such-library.dll", "GetCurrentProcessId", ERROR_MOD_NOT_FOUND},
        {L"kernel32.dll", "ZorlNoSuchFunction", ERROR_PROC_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SystemLibrary library(c.file);
        DWORD(WINAPI * fn)() = nullptr;
        EXPECT_FALSE(library.resolve(c.function, fn)) << c.function;
        EXPECT_EQ(fn, nullptr);
        EXPECT_EQ(library.error(), c.error);
        ::SetLastError(0);
        EXPECT_EQ(call_loaded(library.error(), fn, DWORD{0xFFFFFFFF}), 0xFFFFFFFFu);
        EXPECT_EQ(::GetLastError(), c.error);
    }
    SystemLibrary kernel(L"kernel32.dll");
    DWORD(WINAPI * pid)() = nullptr;
    ASSERT_TRUE(kernel.resolve("GetCurrentProcessId", pid));
    EXPECT_EQ(call_loaded(kernel.error(), pid, DWORD{0}), ::GetCurrentProcessId());
}

// A console decodes the bytes written to it by its output code page, which is the system's OEM
// code page (936 on a Chinese Windows, 437 on an English one), not UTF-8: a line written there
// reads as written only in UTF-16.
TEST(StandardError, AConsoleShowsTheLineWhateverItsCodePage) {
    for (const wchar_t* code_page : {L"936", L"437"}) {
        const std::string shown =
            shown_on_a_console({L"console", code_page, L"stderr-line", widen(kLine)});
        EXPECT_NE(shown.find("zorl-cli: 菜单退出，先拆隧道\n"), std::string::npos)
            << "code page " << narrow(code_page) << ", shown: " << shown;
    }
}

// A pipe or a file gets the UTF-8 bytes as they are, with nothing added.
TEST(StandardError, APipeOrAFileGetsTheBytesAsTheyAre) {
    auto pipe = process::output_pipe();
    ASSERT_TRUE(pipe.has_value());
    run_with_standard_error({L"stderr-line", widen(kLine)}, pipe->write.get());
    pipe->write.reset();
    std::string piped;
    char buffer[256];
    DWORD n = 0;
    while (::ReadFile(pipe->read.get(), buffer, sizeof buffer, &n, nullptr) && n > 0)
        piped.append(buffer, n);
    EXPECT_EQ(piped, kLine);

    zorl::test::TempDir dir;
    const auto path = dir.path() / L"stderr.txt";
    {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        FileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                      CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(file.valid());
        run_with_standard_error({L"stderr-line", widen(kLine)}, file.get());
    }
    EXPECT_EQ(read_file(path).value_or("(unreadable)"), kLine);
}

}  // namespace
}  // namespace zorl::base
