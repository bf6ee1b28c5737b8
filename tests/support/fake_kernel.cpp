/*
 * Starts programs for tests and talks to them over loopback. A child's output is collected either
 * through two pipes, each drained by its own thread, or in a file of a temporary folder that can
 * be read while the child runs. Ports are drawn under one mutex and stay reserved by marker files
 * whose handles are kept in a static list. The HTTP client runs an io_context of its own under a
 * time limit and parses the raw reply only after the connection has ended; the wait for a
 * controller repeats such requests.
 */
#include "tests/support/fake_kernel.hpp"

#include <windows.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/random.hpp"
#include "base/win.hpp"
#include "tests/support/fixture_path.hpp"
#include "tests/support/machine_lock.hpp"
#include "tests/support/sync.hpp"

namespace zorl::test {
namespace {

namespace asio = boost::asio;
namespace process = zorl::base::process;
using tcp = asio::ip::tcp;

// The program comes first because a Windows child finds its argv[0] at the start of the command
// line. Each part is quoted on its own, with the separating space outside the quotes.
std::wstring command_line(const std::filesystem::path& exe, const std::vector<std::wstring>& args) {
    std::wstring line = process::quote_argument(exe.wstring());
    for (const auto& a : args) line += L" " + process::quote_argument(a);
    return line;
}

// `path` created (or truncated) for writing, by an inheritable handle.
zorl::base::FileHandle inheritable_output_file(const std::filesystem::path& path) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // Full sharing lets stderr_text() open the file while the child still has it open for writing.
    return zorl::base::FileHandle(::CreateFileW(
        path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
        CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

std::filesystem::path fake_kernel_exe() { return fixture_path(L"fake_kernel.exe"); }

ProcessOutcome run_program(const std::filesystem::path& exe, const std::vector<std::wstring>& args,
                           std::chrono::milliseconds limit) {
    ProcessOutcome outcome;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
    // Returning early gives the default outcome: finished is false and the exit code 0.
    if (!::CreatePipe(&out_r, &out_w, &sa, 0)) return outcome;
    zorl::base::Handle out_read(out_r), out_write(out_w);
    if (!::CreatePipe(&err_r, &err_w, &sa, 0)) return outcome;
    // Inheritance is taken back from both read ends below, so that the child receives only the
    // ends it writes to.
    zorl::base::Handle err_read(err_r), err_write(err_w);
    ::SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);

    const auto started = process::start(exe.wstring(), command_line(exe, args), CREATE_NO_WINDOW,
                                        {nullptr, out_w, err_w});
    if (!started) {
        ADD_FAILURE() << "could not start " << zorl::base::path_to_utf8(exe) << ": "
                      << started.error().describe();
        return outcome;
    }
    const process::ChildProcess& child = *started;
    // The parent's copies of the write ends must go now: a pipe reports its end only when every
    // write handle is closed, so the reader threads would otherwise never finish and the joins
    // would hang.
    out_write.reset();
    err_write.reset();

    auto drain = [](HANDLE h, std::string& into) {
        char buf[4096];
        DWORD n = 0;
        while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into.append(buf, n);
    };
    // Both pipes are read at the same time and during the wait. A child that fills one pipe's
    // buffer blocks in its write, and would never end if nobody were reading that pipe.
    std::thread out_reader(drain, out_r, std::ref(outcome.out));
    std::thread err_reader(drain, err_r, std::ref(outcome.err));
    // The wait comes before the joins, since joining first would block for as long as the child
    // writes, whatever the limit is.
    outcome.finished = child.end(limit) == process::Ending::exited;
    out_reader.join();
    err_reader.join();
    ::GetExitCodeProcess(child.handle(), &outcome.exit_code);
    return outcome;
}

// The handles opened here close when the constructor returns; the child writes on through its
// inherited ones. A failed start is not reported: process_ just keeps its default state.
KernelRun::KernelRun(const std::vector<std::wstring>& args) {
    const zorl::base::FileHandle err = inheritable_output_file(dir_.path() / L"stderr.txt");
    const zorl::base::FileHandle nul = process::open_null_device(GENERIC_READ | GENERIC_WRITE);
    const auto exe = fake_kernel_exe();
    auto started = process::start(exe.wstring(), command_line(exe, args), CREATE_NO_WINDOW,
                                  {nul.get(), nul.get(), err.get()});
    if (started) {
        process_ = std::move(*started);
        process_.close_thread();
    }
}

// Runs before the members are destroyed, so the child is told to end, with no time to finish by
// itself, before dir_ goes with the file it writes to.
KernelRun::~KernelRun() { process_.end(std::chrono::milliseconds(0), std::chrono::seconds(10)); }

std::optional<DWORD> KernelRun::wait(std::chrono::milliseconds limit) {
    if (!process_.wait(limit)) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.handle(), &code);
    return code;
}

// A file that cannot be read gives the same empty text as a kernel that wrote nothing.
std::string KernelRun::stderr_text() const {
    return zorl::base::read_file(dir_.path() / L"stderr.txt").value_or(std::string());
}

namespace {

// Test programs run side by side, each drawing ports on its own, and other build trees may
// run theirs at the same time in wine prefixes of their own (each with its own server, so
// a file's sharing rules do not reach across them). A port is handed out only after this
// program created the port's marker file, new, in a folder of the host that every prefix
// sees (wine's drive Z: is the host's root); the file is deleted when its handle closes,
// which is at the latest when the program ends, so no marker outlives its program.
bool reserve_across_programs(std::uint16_t port, std::vector<zorl::base::FileHandle>& held) {
    const auto file = machine_shared_folder() / std::to_wstring(port);
    // CREATE_NEW makes the check and the claim a single step: of two programs after the same port,
    // one gets the file and the other an error.
    zorl::base::FileHandle h(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                           nullptr));
    if (!h) return false;
    // The handle has to be kept, because closing it deletes the marker and gives the port up.
    held.push_back(std::move(h));
    return true;
}

}  // namespace

std::uint16_t free_tcp_port() {
    constexpr std::uint32_t first = 26000, count = 32768 - first;
    static std::mutex mutex;
    static std::set<std::uint16_t> handed_out;
    static std::vector<zorl::base::FileHandle> reservations;
    // Held for the whole search, so that two threads cannot probe and take the same port.
    std::lock_guard lock(mutex);
    asio::io_context io;
    const std::uint32_t start = zorl::base::random_u32() % count;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The search starts at a random place and wraps round, trying each port of the range once.
        // With count 6768, start 6700 and i 100, the sum 6800 wraps to 32 and gives port 26032.
        const auto port = static_cast<std::uint16_t>(first + (start + i) % count);
        if (handed_out.contains(port)) continue;
        tcp::acceptor a(io);
        boost::system::error_code ec;
        a.open(tcp::v4(), ec);
        if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
        if (ec) continue;
        // Reserved only after the bind succeeded, so a busy port leaves no marker behind. The
        // probing acceptor closes at the end of the iteration, which frees the port for the
        // caller.
        if (!reserve_across_programs(port, reservations)) continue;
        handed_out.insert(port);
        return port;
    }
    ADD_FAILURE() << "no free TCP port from " << first << " to 32767";
    return 0;
}

bool loopback_connects(std::uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    return !ec;
}

std::optional<std::string> LoopbackReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return v;
    return std::nullopt;
}

// The end of the connection marks the end of the reply, so the body is whatever follows the head:
// neither Content-Length nor chunked framing is interpreted.
std::optional<LoopbackReply> loopback_http(
    std::string_view method, std::uint16_t port, std::string_view target,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
    std::chrono::milliseconds limit) {
    std::string request = std::string(method) + " " + std::string(target) +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
    if (!body.empty() || method == "PUT" || method == "POST")
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n";
    request += body;

    asio::io_context io;
    tcp::socket socket(io);
    std::string raw;
    bool done = false;
    socket.async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](boost::system::error_code ec) {
            if (ec) return;
            asio::async_write(socket, asio::buffer(request),
                              [&](boost::system::error_code wec, std::size_t) {
                                  if (wec) return;
                                  asio::async_read(socket, asio::dynamic_buffer(raw),
                                                   [&](boost::system::error_code rec, std::size_t) {
                                                       // Reading goes on until an error, and end of file is
                                                       // the normal one. Any other error leaves done false,
                                                       // and the caller gets no reply.
                                                       done = rec == asio::error::eof || !rec;
                                                   });
                              });
        });
    // Returns early once no operation is pending, so a refused connection does not use up the
    // limit.
    io.run_for(limit);
    if (!done) return std::nullopt;

    const auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    LoopbackReply reply;
    const std::string head = raw.substr(0, head_end);
    reply.body = raw.substr(head_end + 4);
    std::size_t pos = head.find("\r\n");
    const std::string status_line = head.substr(0, pos);
    if (status_line.size() < 12) return std::nullopt;
    // "HTTP/1.1 " takes 9 characters, so the three digits of the status are at 9 to 11, hence the
    // minimum of 12 above.
    reply.status = std::stoi(status_line.substr(9, 3));
    // pos is the line break before the next header, and npos after the last one. It moves on
    // before the colon test, so skipping a line cannot loop forever.
    while (pos != std::string::npos) {
        const std::size_t start = pos + 2;
        pos = head.find("\r\n", start);
        std::string line =
            head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        reply.headers.emplace_back(std::move(name), std::move(value));
    }
    return reply;
}

std::vector<RecordedRequest> read_request_log(const std::filesystem::path& path) {
    std::vector<RecordedRequest> out;
    const std::string text = zorl::base::read_file(path).value_or(std::string());
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        // Text without a closing newline may still be in the middle of being written, so it is
        // left out.
        if (end == std::string::npos) break;
        // With exceptions turned off, bad JSON gives a discarded value, which fails the
        // is_object() test below.
        const auto line = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
        start = end + 1;
        if (!line.is_object()) continue;
        try {
            RecordedRequest r;
            r.at_ms = line.at("at_ms").get<std::int64_t>();
            r.method = line.at("method").get<std::string>();
            r.target = line.at("target").get<std::string>();
            if (!line.at("authorization").is_null())
                r.authorization = line["authorization"].get<std::string>();
            r.body = line.at("body").get<std::string>();
            if (!line.at("status").is_null()) r.status = line["status"].get<int>();
            // Appended last, so a missing member or a wrong type, which throws above, drops the
            // whole line and leaves no half-filled record.
            out.push_back(std::move(r));
        } catch (const nlohmann::json::exception&) {
        }
    }
    return out;
}

// Each try has a limit of 500 ms, so one connection that is accepted but never answered does not
// take all the time there is.
bool wait_for_controller(std::uint16_t port, std::chrono::milliseconds limit) {
    return zorl::test::eventually(
        [port] {
            return loopback_http("GET", port, "/version", {}, {}, std::chrono::milliseconds(500))
                .has_value();
        },
        limit, std::chrono::milliseconds(20));
}

}  // namespace zorl::test
