// The real zorl-cli.exe as the program tests start it: its standard error captured, its
// page reached the way its window reaches it. The browser is the stand-in fake_browser,
// which records how it was started.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/known_folders.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "src/profiles/store.hpp"
#include "tests/shell/raw_http.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/sync.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tray_icons.hpp"

namespace program_test {

using namespace std::chrono_literals;
namespace process = zorl::base::process;
using zorl::test::tray_icons;

// Starts zorl-cli.exe as a child process and works it from outside, through its standard error,
// its instance window and the local address of its page. ProgramTest sets the environment so that
// fake_browser is started and logs its arguments; open_page reads the port and session from that
// log and trades them for a cookie, which Page sends with each command. A Client has to be created
// after the fixture, because the program takes over the environment as it starts. The free
// functions prepare the kernel and the profile store, and count processes.
inline constexpr wchar_t kInstanceClass[] = L"com.zorl.cli.instance-window";

inline std::string read_text(const std::filesystem::path& p) {
    // A file that does not exist reads as empty text, which browser_starts relies on until the
    // browser has written its log.
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One started zorl-cli.exe with its standard error captured.
class Client {
  public:
    explicit Client(const std::vector<std::wstring>& args = {},
                    const wchar_t* program = L"zorl-cli.exe") {
        const auto exe = zorl::test::fixture_path(program);
        // The program's path comes first, as its own first argument, and is quoted like the rest
        // so that spaces do not split it.
        std::wstring cmd = process::quote_argument(exe.wstring());
        for (const auto& a : args) cmd += L" " + process::quote_argument(a);
        auto pipe = process::output_pipe();
        EXPECT_TRUE(pipe);
        process::StdHandles std_handles{};
        std_handles.error = pipe->write.get();
        auto started = process::start(exe.wstring(), cmd, 0, std_handles);
        EXPECT_TRUE(started) << (started ? "" : started.error().describe());
        if (started) process_ = std::move(*started);
        // This process must give up its write end. The pipe only reports its end once the last
        // write handle is closed, and the reader thread would otherwise never finish.
        pipe->write.reset();
        err_read_ = std::move(pipe->read);
        // Reads for as long as the program runs, since a full pipe would block the program as it
        // writes.
        reader_ = std::thread([this] {
            char buf[512];
            DWORD n = 0;
            while (::ReadFile(err_read_.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
                std::lock_guard lock(mutex_);
                stderr_.append(buf, n);
            }
        });
    }
    ~Client() {
        // The program has to end before the join, because the reader waits until the program's end
        // of the pipe closes.
        if (process_.valid() && process_.running())
            process_.end(std::chrono::milliseconds(0), std::chrono::seconds(5));
        if (reader_.joinable()) reader_.join();
    }

    bool ends_within(std::chrono::milliseconds ms) { return process_.wait(ms); }
    DWORD exit_code() const {
        // For a process that is still running Windows gives STILL_ACTIVE, 259, so ask only after
        // ends_within has returned true.
        DWORD code = 0;
        ::GetExitCodeProcess(process_.handle(), &code);
        return code;
    }
    std::string error_output() {
        // Blocks until the program has closed its standard error. After the join no other thread
        // touches the text, so it is read without the mutex.
        if (reader_.joinable()) reader_.join();
        return stderr_;
    }
    bool running() const { return process_.running(); }

  private:
    process::ChildProcess process_;
    zorl::base::Handle err_read_;
    std::thread reader_;
    std::mutex mutex_;
    std::string stderr_;
};

// The stand-in kernel where the program looks for sing-box.
inline void install_stand_in_kernel() {
    const auto runtime = zorl::test::fixture_path(L"runtime");
    std::filesystem::create_directories(runtime);
    // FALSE lets the copy replace a kernel that is already there.
    ASSERT_TRUE(::CopyFileW(zorl::test::fixture_path(L"fake_kernel.exe").c_str(),
                            (runtime / L"sing-box.exe").c_str(), FALSE));
}

// `p` and its configuration in the program's profile store, as the active profile.
inline void store_active_profile(const zorl_cli::Profile& p, const std::string& config) {
    auto roaming = zorl::base::known_folders::roaming_app_data();
    ASSERT_TRUE(roaming);
    auto store = zorl_cli::ProfileStore::open(*roaming / L"com.zorl.cli");
    ASSERT_TRUE(store);
    // The configuration and the profile are written first, so the id made active last already has
    // both.
    ASSERT_TRUE(zorl_cli::store::write_config(*store, p.id, config));
    ASSERT_TRUE(zorl_cli::store::put(*store, p));
    ASSERT_TRUE(zorl_cli::store::set_active(*store, p.id));
}

// Running processes of the image `name`; -1 when they cannot be listed.
inline int processes_named(const std::wstring& name) {
    const auto listed = zorl::base::process::running();
    // Kept apart from 0, so a failed listing is not mistaken for no such process.
    if (!listed) return -1;
    // Compares without regard to case, as Windows does with file names.
    return static_cast<int>(std::ranges::count_if(
        *listed, [&](const auto& p) { return _wcsicmp(p.image.c_str(), name.c_str()) == 0; }));
}

inline HWND instance_window() {
    // FindWindowW only sees top-level windows; a message-only window has to be looked up under
    // HWND_MESSAGE.
    if (HWND top = ::FindWindowW(kInstanceClass, nullptr)) return top;
    return ::FindWindowExW(HWND_MESSAGE, nullptr, kInstanceClass, nullptr);
}

class ProgramTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Clears the profiles and settings so that the next test starts without them. A Client
        // local to the test body is gone by now, and its program with it.
        if (auto roaming = zorl::base::known_folders::roaming_app_data())
            (void)zorl::base::remove_tree(*roaming / L"com.zorl.cli");
        if (auto local = zorl::base::known_folders::local_app_data())
            (void)zorl::base::remove_tree(*local / L"com.zorl.cli");
    }
    // The lines fake_browser wrote, one per start.
    std::vector<std::string> browser_starts() {
        std::vector<std::string> lines;
        std::istringstream in(read_text(browser_log_));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
        return lines;
    }
    // The page as the window opened it: its address and the session cookie.
    struct Page {
        std::uint16_t port = 0;
        std::string port_text, secret, cookie;
        std::string host() const { return "Host: 127.0.0.1:" + port_text; }
        std::string origin() const { return "Origin: http://127.0.0.1:" + port_text; }
        // One call over a socket of its own, as the page makes it: {"ok": ...} or
        // {"err": ...}, or none when the socket ends without an answer.
        std::optional<nlohmann::json> try_invoke(std::string_view name,
                                                 std::string_view body) const {
            // Each call makes its own connection, and 101 is the answer that switches it from HTTP
            // to WebSocket.
            shell_test::WsClient socket(port, {host(), origin(), cookie});
            EXPECT_EQ(socket.status(), 101) << name;
            // `body` is pasted in as it is, so it must be valid JSON, such as {} for no arguments.
            // The doubled braces are how fmt writes single ones.
            socket.send_text(
                fmt::format(R"({{"id":1,"kind":"invoke","command":"{}","args":{}}})", name, body));
            for (;;) {
                // The limit counts for each message, not for the whole call, so events arriving in
                // between start it again.
                const auto text = socket.next_text(std::chrono::seconds(120));
                if (!text) return std::nullopt;
                // With exceptions off, text that is not JSON gives a discarded value; that is no
                // object, so it is passed over.
                auto message = nlohmann::json::parse(*text, nullptr, false);
                // Only one request went out on this socket, so the first message with an id is its
                // answer; those without one are skipped.
                if (message.is_object() && message.contains("id")) {
                    message.erase("id");
                    return message;
                }
            }
        }
        nlohmann::json invoke(std::string_view name, std::string_view body) const {
            if (auto answer = try_invoke(name, body)) return *answer;
            ADD_FAILURE() << name << ": no answer";
            // The test has failed by now; the discarded value lets the caller go on without an
            // exception.
            return nlohmann::json(nlohmann::json::value_t::discarded);
        }
    };
    // Waits for the window's first start and takes the session the way the page does.
    std::optional<Page> open_page(std::size_t start = 0) {
        // `start` counts from 0: a value of 1 waits until the log has two lines and then uses the
        // second.
        if (!zorl::test::eventually([&] { return browser_starts().size() > start; }, 30s, 100ms))
            return std::nullopt;
        const auto line = browser_starts()[start];
        std::smatch m;
        // The browser's log puts each argument in brackets, so the session runs up to the closing
        // bracket.
        if (!std::regex_search(
                line, m, std::regex(R"(\[--app=http://127\.0\.0\.1:(\d+)/\?session=([^\]]+)\])")))
            return std::nullopt;
        Page page;
        page.port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
        page.port_text = m[1].str();
        page.secret = m[2].str();
        auto handoff = shell_test::exchange(
            page.port, shell_test::request("GET", "/?session=" + page.secret, {page.host()}));
        const auto set = handoff.header("set-cookie");
        if (!set) return std::nullopt;
        // Keeps only the name and value: "id=abc; Path=/" becomes "id=abc". Without a semicolon
        // the whole header is taken.
        page.cookie = "Cookie: " + set->substr(0, set->find(';'));
        return page;
    }
    bool quit(Client& client) {
        // False means either that no window was found or that the program was still running 20
        // seconds after the close message.
        HWND w = instance_window();
        if (!w) return false;
        ::PostMessageW(w, WM_CLOSE, 0, 0);
        return client.ends_within(20s);
    }

    // Declared first because the log path and the environment below are built from it; being
    // destroyed last, the folder outlives them.
    zorl::test::TempDir dir_;
    std::filesystem::path browser_log_ = dir_.path() / L"browser.log";
    zorl::test::ScopedEnv browser_{L"ZORL_CLI_BROWSER",
                                   zorl::test::fixture_path(L"fake_browser.exe").wstring()};
    zorl::test::ScopedEnv log_{L"ZORL_TEST_BROWSER_LOG", browser_log_.wstring()};
    zorl::test::ScopedEnv autostart_{L"ZORL_CLI_AUTOSTART", std::nullopt};
};

}  // namespace program_test
