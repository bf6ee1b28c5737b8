/*
 * Tests the pipe client from the request to the client's error. An exchange opens the pipe,
 * verifies who serves it, writes one request and reads one reply; it yields a Response or a
 * PipeError, which to_client_error translates. FakeService is the genuine server, with scripts
 * that delay, spoil or withhold a reply, while OwnPipe serves the right name from the wrong
 * process. RecordedPipeOpens observes how the client opens the pipe. Many cases also measure time,
 * to tell waiting from an immediate refusal.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/win.hpp"
#include "tests/fixtures/fake_service/harness.hpp"
#include "zorl-tun/windows/peer.hpp"

namespace zorl_tun {
namespace {

using namespace std::chrono_literals;
using pipe_client::PipeError;
using Kind = pipe_client::PipeError::Kind;
using Clock = std::chrono::steady_clock;

// Short limits, so the time-outs come quickly.
pipe_client::Limits fast_limits() {
    // Starts from the defaults and shortens three limits. A start may take 2000 ms to be answered,
    // other requests 400 ms, and the time-out tests choose their delays around these two numbers.
    pipe_client::Limits limits;
    limits.write = 400ms;
    limits.read_start = 2000ms;
    limits.read_other = 400ms;
    return limits;
}

class PipeClient : public ::testing::Test {
  protected:
    // Must run before pipe() or an exchange, as both need the identity's pipe name.
    void SetUp() override { zorl::test::use_fake_service_identity(); }

    std::string pipe() const { return std::string(identity::pipe_name()); }

    // The connect limit is separate from the write and read limits, so a case can shorten the wait
    // for the pipe alone.
    std::expected<Response, PipeError> transact(const Request& request,
                                                std::chrono::milliseconds connect = 2000ms) {
        return pipe_client::transact(request, connect, fast_limits());
    }
};

// A pipe of the identity's name served by this test process, which is not the service.
// It records how many request bytes a client wrote.
class OwnPipe {
  public:
    // The pipe exists once the constructor returns, so a client can open it even before the thread
    // has begun to listen. It allows one instance and one client, and is overlapped so that the
    // destructor can interrupt a pending wait.
    OwnPipe() {
        pipe_.reset(::CreateNamedPipeW(zorl::base::widen(identity::pipe_name()).c_str(),
                                       PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536,
                                       65536, 0, nullptr));
        event_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        // Started last, because serve uses the pipe and the event at once.
        thread_ = std::thread([this] { serve(); });
    }
    OwnPipe(const OwnPipe&) = delete;
    OwnPipe& operator=(const OwnPipe&) = delete;
    ~OwnPipe() {
        ::SetEvent(done_.get());
        // Follows the signal on done_, which ends a pending wait early. The thread must be
        // finished before the handles it uses are closed.
        if (thread_.joinable()) thread_.join();
    }
    bool valid() const { return pipe_.valid(); }
    // Waits until the client has gone; the level of the token this server got by
    // impersonating the client, none when it could not impersonate it.
    std::optional<SECURITY_IMPERSONATION_LEVEL> impersonation_level() {
        // serve ends when the client closes or a wait runs out. The join also makes the plain
        // member level_ readable without a lock, and the joinable test lets both getters be called
        // in either order.
        if (thread_.joinable()) thread_.join();
        return level_;
    }
    // Waits until the client has gone; the bytes it wrote.
    long bytes_received() {
        // After the join the count is final, so a zero means that nothing was written, not that
        // nothing has arrived yet.
        if (thread_.joinable()) thread_.join();
        return received_;
    }

  private:
    void serve() {
        OVERLAPPED ov{};
        ov.hEvent = event_.get();
        // A client may connect between the pipe's creation and this call. ConnectNamedPipe then
        // fails with ERROR_PIPE_CONNECTED, which here means success; wait returns at once for it
        // and leaves the last error as it was.
        if (!wait(::ConnectNamedPipe(pipe_.get(), &ov), ov) &&
            ::GetLastError() != ERROR_PIPE_CONNECTED) {
            return;
        }
        record_impersonation_level();
        char buffer[4096];
        for (;;) {
            ::ResetEvent(event_.get());
            OVERLAPPED rov{};
            rov.hEvent = event_.get();
            DWORD n = 0;
            // The byte count is left null here and taken from GetOverlappedResult, which gives it
            // both for a read that finished at once and for one that was pending.
            const BOOL started = ::ReadFile(pipe_.get(), buffer, sizeof buffer, nullptr, &rov);
            // When the client closes its end the read fails, and that is the normal way out of the
            // loop.
            if (!wait(started, rov) || !::GetOverlappedResult(pipe_.get(), &rov, &n, FALSE) ||
                n == 0)
                break;
            received_ += static_cast<long>(n);
        }
    }
    // Acts as the client for a moment, as a server trying to use the client's rights would.
    void record_impersonation_level() {
        // From here until RevertToSelf this thread runs under the client's token. When the call
        // fails, level_ stays empty.
        if (!::ImpersonateNamedPipeClient(pipe_.get())) return;
        HANDLE token = nullptr;
        // TRUE has the access check made against the process and not the impersonated client,
        // whose token at identification level could not be used to open anything.
        if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
            SECURITY_IMPERSONATION_LEVEL level{};
            DWORD size = 0;
            if (::GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size))
                level_ = level;
            ::CloseHandle(token);
        }
        ::RevertToSelf();
    }
    // Waits for an overlapped operation for up to 10 s or until the test ends.
    bool wait(BOOL started, OVERLAPPED& ov) {
        // Returns true when the operation has completed, either at once or within the wait. An
        // error other than ERROR_IO_PENDING means that it never started, so there is nothing to
        // cancel.
        if (started) return true;
        if (::GetLastError() != ERROR_IO_PENDING) return false;
        HANDLE events[] = {ov.hEvent, done_.get()};
        // The operation's event comes first in the array, and the lowest signalled index is
        // reported, so an operation that has finished counts as finished even when done_ is set
        // too.
        if (::WaitForMultipleObjects(2, events, FALSE, 10000) == WAIT_OBJECT_0) return true;
        // After the cancel, the result is awaited with TRUE: the OVERLAPPED and the read buffer
        // are on serve's stack, and the system may write to them until the operation has really
        // ended.
        DWORD n = 0;
        ::CancelIoEx(pipe_.get(), &ov);
        ::GetOverlappedResult(pipe_.get(), &ov, &n, TRUE);
        return false;
    }

    zorl::base::FileHandle pipe_;
    zorl::base::Handle event_;
    zorl::base::Handle done_{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<long> received_{0};
    std::optional<SECURITY_IMPERSONATION_LEVEL> level_;
    std::thread thread_;
};

// One open of the pipe, as the client asked the system for it.
struct PipeOpen {
    std::wstring path;
    DWORD access = 0;
    DWORD share = 0;
    // For the two pointer-like arguments only their presence is kept, since what they refer to
    // need not outlive the call.
    bool security_attributes = false;
    DWORD disposition = 0;
    DWORD flags = 0;
    bool template_file = false;

    // Lets a test compare a whole call at once; a field added here joins the comparison by itself.
    bool operator==(const PipeOpen&) const = default;
};

// gtest finds this by argument-dependent lookup, so it has to be in PipeOpen's namespace. The
// stream is set back to decimal at the end, since gtest goes on writing to it.
void PrintTo(const PipeOpen& open, std::ostream* out) {
    *out << zorl::base::narrow(open.path) << std::hex << " access 0x" << open.access << " share 0x"
         << open.share << (open.security_attributes ? " with" : " no") << " security attributes"
         << " disposition " << std::dec << open.disposition << std::hex << " flags 0x" << open.flags
         << (open.template_file ? " with" : " no") << " template" << std::dec;
}

// Stands in for CreateFileW in every open of the pipe client while it lives: records each
// call's arguments and passes the call on to the system.
class RecordedPipeOpens {
  public:
    // The hook is a plain function pointer that can carry no object, so the state is static. One
    // instance may live at a time; two would share one list of calls.
    RecordedPipeOpens() { system_ = pipe_client::set_create_file(&record); }
    ~RecordedPipeOpens() {
        // Taken out first and the list emptied afterwards, so the next instance begins with no
        // calls from this one.
        pipe_client::set_create_file(nullptr);
        (void)take();
    }
    RecordedPipeOpens(const RecordedPipeOpens&) = delete;
    RecordedPipeOpens& operator=(const RecordedPipeOpens&) = delete;

    // The calls since the last take.
    std::vector<PipeOpen> take() {
        std::lock_guard held(lock_);
        // Hands over the list and leaves an empty one, so successive takes never report a call
        // twice.
        return std::exchange(calls_, {});
    }

  private:
    static HANDLE WINAPI record(LPCWSTR path, DWORD access, DWORD share,
                                LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                HANDLE template_file) {
        {
            // The lock is given up before the system's call, so a slow open does not hold up take.
            std::lock_guard held(lock_);
            // A null path becomes an empty string, because a std::wstring must not be built from a
            // null pointer.
            calls_.push_back({path ? std::wstring(path) : std::wstring(), access, share,
                              security != nullptr, disposition, flags, template_file != nullptr});
        }
        // The system's call comes last, so its error is the one the client reads.
        return system_(path, access, share, security, disposition, flags, template_file);
    }

    static inline pipe_client::CreateFileFunction system_ = nullptr;
    static inline std::mutex lock_;
    static inline std::vector<PipeOpen> calls_;
};

// Wine grants a pipe server full impersonation whatever level the client asked for.
bool under_wine() {
    // Wine's ntdll exports this function and Windows' does not; ntdll is loaded in every process,
    // so the module is found.
    return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST_F(PipeClient, OneRequestOneReply) {
    zorl::test::FakeService service;
    ASSERT_TRUE(service.created());
    ASSERT_TRUE(service.start());

    const auto status = transact(Request::status());
    ASSERT_TRUE(status.has_value()) << status.error().text() << " / " << status.error().detail;
    EXPECT_TRUE(status->ok);
    const auto snapshot = protocol::read_status_result(status->into_result().value());
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_FALSE(snapshot->running);

    // The configuration travels as a JSON string, not as a nested object, which is why its quotes
    // appear escaped in the recorded request below.
    const auto start = transact(Request::start(R"({"log":{"level":"info"}})"));
    ASSERT_TRUE(start.has_value()) << start.error().detail;
    const auto reply = protocol::read_start_result(start->into_result().value());
    ASSERT_TRUE(reply.has_value());
    // The fixed pid of a service that has not been scripted to run a kernel.
    EXPECT_EQ(reply->pid, 4242u);

    const auto stop = transact(Request::stop());
    ASSERT_TRUE(stop.has_value()) << stop.error().detail;
    // A null result is still a success; a refusal would hold an error here.
    EXPECT_EQ(stop->into_result(), nlohmann::json(nullptr));

    // Each exchange was its own connection carrying exactly its one request.
    EXPECT_EQ(
        service.requests(),
        (std::vector<std::string>{R"({"method":"status"})",
                                  R"({"method":"start","config":"{\"log\":{\"level\":\"info\"}}"})",
                                  R"({"method":"stop"})"}));
}

TEST_F(PipeClient, FramesLargerThanOnePipeCallGoThrough) {
    zorl::test::FakeService service;
    ASSERT_TRUE(service.created());
    ASSERT_TRUE(service.start());
    const std::string big(300'000, 'c');
    service.script({{"result", big}});
    // The usual limits: 300 kB each way through the fake service can take longer than the
    // short ones on a busy machine, and this case is about framing, not time-outs.
    const auto response = pipe_client::transact(Request::start(big), 2000ms, {});
    ASSERT_TRUE(response.has_value()) << response.error().detail;
    EXPECT_EQ(response->into_result(), nlohmann::json(big));
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Compares the whole body, so a piece lost, repeated or swapped between calls would show, not
    // just a wrong length.
    EXPECT_EQ(requests[0], R"({"method":"start","config":")" + big + R"("})");
}

TEST_F(PipeClient, RefusalsBecomeTheirCodes) {
    zorl::test::FakeService service;
    ASSERT_TRUE(service.created());
    ASSERT_TRUE(service.start());

    struct Case {
        nlohmann::json script;
        TunErrorCode code;
        std::string message;
        std::string wire_code;
    };
    std::vector<Case> cases;
    // Built from the full list of codes, so a code added later is tested without touching this
    // case.
    for (const TunErrorCode code : all_tun_error_codes) {
        const std::string text(to_text(code));
        // The eight codes that the service sends keep their meaning; every other text,
        // also one of the client's own codes, is a failed start.
        cases.push_back({{{"reply", "error"}, {"code", text}, {"message", "拒绝：" + text}},
                         is_service_code(code) ? code : TunErrorCode::tun_start_failed,
                         "拒绝：" + text,
                         text});
    }
    cases.push_back({{{"reply", "error"}, {"code", "runtime_exited"}, {"message", "m"}},
                     TunErrorCode::tun_start_failed,
                     "m",
                     "runtime_exited"});
    cases.push_back({{{"reply", "error"}, {"code", "Internal"}, {"message", "m"}},
                     TunErrorCode::tun_start_failed,
                     "m",
                     "Internal"});
    // An error reply without code and message falls back to "internal" and the default text.
    cases.push_back(
        {{{"reply", "error"}}, TunErrorCode::internal, "特权服务拒绝了这次请求", "internal"});
    for (const Case& c : cases) {
        service.script(c.script);
        const auto response = transact(Request::start("{}"));
        // A refusal is a completed exchange: transact succeeds, and the error appears only when
        // into_result is called.
        ASSERT_TRUE(response.has_value()) << response.error().detail;
        const auto result = response->into_result();
        ASSERT_FALSE(result.has_value()) << c.script.dump();
        EXPECT_EQ(result.error().code(), c.code) << c.script.dump();
        EXPECT_EQ(result.error().message(), c.message);
        // The received text survives the mapping: "timeout" comes out as tun_start_failed with
        // wire_code "timeout".
        EXPECT_EQ(result.error().detail(), nlohmann::json({{"wire_code", c.wire_code}}));
    }
}

TEST_F(PipeClient, ARequestThatCannotBeWrittenAsJsonIsAProtocolFailure) {
    zorl::test::FakeService service;
    ASSERT_TRUE(service.created());
    ASSERT_TRUE(service.start());
    // The byte 0xff occurs nowhere in valid UTF-8, so the request cannot be written as JSON, and
    // the empty request list below shows that the service got nothing.
    const auto response = transact(Request::start(std::string("\xff", 1)));
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, Kind::protocol);
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(PipeClient, BrokenRepliesAreTransportFailures) {
    zorl::test::FakeService service;
    ASSERT_TRUE(service.created());
    ASSERT_TRUE(service.start());

    struct Case {
        nlohmann::json script;
        Kind kind;
        std::string detail;
    };
    // The first two break the transport: no reply at all, and a length one above the 2 MiB limit.
    // The others arrive whole but are not accepted: no JSON, an ok that is not a boolean, a
    // missing ok, and a repeated member, which a plain nlohmann parse would let through.
    const Case cases[] = {
        {{{"reply", "none"}}, Kind::io, "读回复失败：failed to fill whole buffer"},
        {{{"reply", "bad_frame"}}, Kind::io, "读回复失败：帧长度 2097153 超出上限 2097152"},
        {{{"reply", "body"}, {"body", "not json"}}, Kind::protocol, ""},
        {{{"reply", "body"}, {"body", R"({"ok":1})"}}, Kind::protocol, ""},
        {{{"reply", "body"}, {"body", R"({"result":null})"}}, Kind::protocol, ""},
        {{{"reply", "body"}, {"body", R"({"ok":true,"ok":true})"}}, Kind::protocol, ""},
    };
    for (const Case& c : cases) {
        service.script(c.script);
        const auto response = transact(Request::status());
        ASSERT_FALSE(response.has_value()) << c.script.dump();
        EXPECT_EQ(response.error().kind, c.kind) << c.script.dump();
        // An empty detail means that the text is not compared, just the kind.
        if (!c.detail.empty()) {
            EXPECT_EQ(response.error().detail, c.detail);
        }
        // The difference between the two kinds ends here: both become transport_error for the
        // client's caller.
        EXPECT_EQ(pipe_client::to_client_error(response.error()).code(),
                  TunErrorCode::transport_error);
    }

    // Unknown members of a reply are skipped.
    service.script({{"reply", "body"}, {"body", R"({"extra":[1,2],"ok":true,"result":7})"}});
    const auto lenient = transact(Request::status());
    ASSERT_TRUE(lenient.has_value()) << lenient.error().detail;
    EXPECT_EQ(lenient->into_result(), nlohmann::json(7));
}

TEST_F(PipeClient, ARequestAboveTheFrameLimitIsNeverSent) {
    zorl::test::FakeService service;
    ASSERT_TRUE(service.created());
    ASSERT_TRUE(service.start());
    // Every quote is escaped, so the request body ends up above 2 MiB.
    const auto response = transact(Request::start(std::string(1'100'000, '"')));
    ASSERT_FALSE(response.has_value());
    // The kind is io and the text names the write, although the request was refused before a byte
    // of it reached the service.
    EXPECT_EQ(response.error().kind, Kind::io);
    EXPECT_TRUE(response.error().detail.starts_with("写请求失败：帧长度 "))
        << response.error().detail;
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(PipeClient, TheReplyMustArriveWithinItsLimit) {
    zorl::test::FakeService service;
    ASSERT_TRUE(service.created());
    ASSERT_TRUE(service.start());

    // Stop and status: the read limit (400 ms here) runs out.
    service.script({{"delay_ms", 1500}});
    auto started = Clock::now();
    // The reply is due after 1500 ms, so an end before 1400 ms shows that the client gave up by
    // itself. The lower bound of 350 ms leaves some room for timer precision below the 400 ms
    // limit.
    const auto late = transact(Request::status());
    const auto took = Clock::now() - started;
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), (PipeError{Kind::timeout, "读回复：整条回复超过 400 ms 未完成"}));
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 1400ms);
    const auto error = pipe_client::to_client_error(late.error());
    EXPECT_EQ(error.code(), TunErrorCode::timeout);
    EXPECT_EQ(error.message(), "Zorl 特权服务没有在限定时间内回复");

    // A start has the longer limit (2 s here): the same delay is fine.
    service.script({{"delay_ms", 700}});
    // 700 ms would be too late for a status (400 ms) but is within a start's 2000 ms, so this
    // fails if the two limits are mixed up.
    const auto start = transact(Request::start("{}"));
    ASSERT_TRUE(start.has_value()) << start.error().detail;
    EXPECT_TRUE(start->ok);
}

TEST_F(PipeClient, TheRequestMustBeWrittenWithinItsLimit) {
    zorl::test::FakeService service;
    ASSERT_TRUE(service.created());
    ASSERT_TRUE(service.start());
    // The service reads nothing, so a request larger than the pipe's buffer cannot go.
    service.script({{"reply", "no_read"}, {"delay_ms", 3000}});
    const auto started = Clock::now();
    // One million plain characters stay under the frame limit, so what stops this request is the
    // time and not its size.
    const auto response = transact(Request::start(std::string(1'000'000, 'x')));
    const auto took = Clock::now() - started;
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error(), (PipeError{Kind::timeout, "写请求：整条请求超过 400 ms 未完成"}));
    // Well below the 3000 ms for which the service stays silent, so the client did not wait for
    // it.
    EXPECT_LT(took, 2000ms);
}

TEST_F(PipeClient, ABusyPipeIsWaitedForUntilTheConnectLimit) {
    zorl::test::FakeService service;
    ASSERT_TRUE(service.created());
    ASSERT_TRUE(service.start());
    // Another client holds the service's single pipe instance.
    service.script({{"reply", "no_read"}, {"delay_ms", 5000}});
    // Opened directly by the test and held open; the service neither reads nor replies for 5 s, so
    // the instance stays taken during the whole exchange below.
    zorl::base::FileHandle other(::CreateFileW(zorl::base::widen(pipe()).c_str(),
                                               GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(other.valid());

    const auto started = Clock::now();
    const auto response = transact(Request::status(), 700ms);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(response.has_value());
    // A busy pipe that stays busy is a timeout, whereas a missing one is reported as unavailable:
    // here a server exists.
    EXPECT_EQ(response.error(),
              (PipeError{Kind::timeout, "等待 " + pipe() + " 超过 700 ms 仍未连上"}));
    EXPECT_GE(took, 650ms);
    EXPECT_LT(took, 1500ms);

    // Once the other client is gone, the next exchange goes through.
    other.reset();
    service.script({{"reply", "auto"}});
    // The restart frees the next exchange from the 5 s delay that the service may still be sitting
    // out for the closed connection.
    ASSERT_TRUE(service.stop());
    ASSERT_TRUE(service.start());
    const auto later = transact(Request::status());
    EXPECT_TRUE(later.has_value()) << later.error().detail;
}

TEST_F(PipeClient, AMissingPipeIsWaitedForOnlyWhileItsServiceMayCreateIt) {
    const std::string service(identity::service_name());
    const std::string elsewhere = pipe() + "-elsewhere";
    struct Case {
        const char* what;
        // Returns the service so that the loop can keep it alive during the exchange; null stands
        // for no service at all.
        std::function<std::unique_ptr<zorl::test::FakeService>()> arrange;
        std::string detail;
        // Just a running service may still create the pipe, so waiting makes sense for that case
        // alone. With no service or a stopped one the client must return at once.
        bool waits;
    };
    const std::vector<Case> cases = {
        {"not installed", [] { return nullptr; },
         "服务没有在运行（服务 " + service + " 未安装，" + pipe() + " 不存在）", false},
        {"installed, stopped",
         [] {
             auto s = std::make_unique<zorl::test::FakeService>();
             EXPECT_TRUE(s->created());
             return s;
         },
         "服务没有在运行（服务 " + service + " 已停止，" + pipe() + " 不存在）", false},
        {"running, serving another pipe",
         [&] {
             auto s = std::make_unique<zorl::test::FakeService>(elsewhere);
             EXPECT_TRUE(s->created());
             EXPECT_TRUE(s->start());
             return s;
         },
         "服务没有在运行（等待 700 ms 后 " + pipe() + " 仍不存在）", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto held = c.arrange();
        const auto started = Clock::now();
        const auto response = transact(Request::status(), 700ms);
        const auto took = Clock::now() - started;
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error(), (PipeError{Kind::unavailable, c.detail}));
        if (c.waits) {
            EXPECT_GE(took, 650ms);
            EXPECT_LT(took, 1500ms);
        } else {
            // Clearly below the 700 ms connect limit, so the client cannot have waited it out.
            EXPECT_LT(took, 500ms);
        }
        const auto error = pipe_client::to_client_error(response.error());
        // The three situations differ in the PipeError's detail but look the same to the client's
        // caller, whose detail holds the general text.
        EXPECT_EQ(error.code(), TunErrorCode::helper_missing);
        EXPECT_EQ(error.message(), "Zorl 特权服务不可用");
        EXPECT_EQ(error.detail(), nlohmann::json({{"detail", "Zorl 特权服务不可用"},
                                                  {"local_code", "helper_missing"}}));
    }
}

TEST_F(PipeClient, APipeAppearingWhileItsServiceStartsIsReached) {
    zorl::test::FakeService service;
    ASSERT_TRUE(service.created());
    service.script({{"pipe_after_ms", 800}});
    // Started on a second thread, so that the exchange can begin while the service is still
    // starting.
    std::thread starter([&] { EXPECT_TRUE(service.start()); });
    // Without this wait the client could find the service still stopped and give up at once, as in
    // the previous test.
    ASSERT_TRUE(service.wait_for(SERVICE_START_PENDING));
    // The limit only has to outlast a service start on a busy machine, and the request the
    // just-started service's first reading (the product's limits, not the short ones).
    const auto response = pipe_client::transact(Request::status(), 30s, {});
    starter.join();
    EXPECT_TRUE(response.has_value()) << response.error().detail;
}

TEST_F(PipeClient, APipeNotServedByTheRunningServiceIsRefusedUnwritten) {
    struct Case {
        const char* what;
        bool install;
        bool run;  // the service runs, serving a pipe of another name
        PipeError expected;
    };
    // In the expected texts state=1 is SERVICE_STOPPED and 1060 is ERROR_SERVICE_DOES_NOT_EXIST.
    const Case cases[] = {
        {"running elsewhere",
         true,
         true,
         {Kind::peer_unverified, "管道对端与服务进程不一致（SCM 记录的进程不是它）"}},
        {"stopped", true, false, {Kind::peer_unverified, "服务状态不是运行中（state=1）"}},
        {"not installed",
         false,
         false,
         {Kind::unavailable,
          "服务 " + std::string(identity::service_name()) + " 未安装（Win32 1060）"}},
    };
    for (const Case& c : cases) {
        std::optional<zorl::test::FakeService> service;
        if (c.install) {
            // The service gets another pipe name, which leaves the identity's name free for
            // OwnPipe.
            service.emplace(pipe() + "-elsewhere");
            ASSERT_TRUE(service->created());
            if (c.run) {
                ASSERT_TRUE(service->start());
            }
        }
        OwnPipe own;
        ASSERT_TRUE(own.valid());
        const auto response = transact(Request::status());
        ASSERT_FALSE(response.has_value()) << c.what;
        EXPECT_EQ(response.error(), c.expected) << c.what;
        // The zero is the point of the test: the peer is checked before the request is written, so
        // a foreign server never sees a configuration.
        EXPECT_EQ(own.bytes_received(), 0) << c.what;
    }
    // The "x" is absent from the client's error, so the reason for the refusal stays in the
    // PipeError.
    EXPECT_EQ(pipe_client::to_client_error({Kind::peer_unverified, "x"}),
              TunClientError(TunErrorCode::peer_unverified, "服务没有正常启动",
                             nlohmann::json({{"detail", "服务没有正常启动"},
                                             {"local_code", "peer_unverified"}})));
}

TEST_F(PipeClient, TheServerMayIdentifyTheClientButNeverActAsIt) {
    // The four levels are the values 0 to 3 in a two-bit field, so the mask covers the field and
    // the check below compares its whole value. Testing the identification bit alone would also
    // accept delegation, which is 3 and contains it.
    constexpr DWORD level_bits =
        SECURITY_ANONYMOUS | SECURITY_IDENTIFICATION | SECURITY_IMPERSONATION | SECURITY_DELEGATION;
    RecordedPipeOpens opens;

    // Through the service: the whole exchange works at identification level.
    {
        // In a scope of its own, so that the service and its pipe are gone before OwnPipe takes
        // the same name.
        zorl::test::FakeService service;
        ASSERT_TRUE(service.created());
        ASSERT_TRUE(service.start());
        const auto status = transact(Request::status());
        ASSERT_TRUE(status.has_value()) << status.error().detail;
    }
    // A server of the pipe's name in this process tries to act as the client.
    OwnPipe own;
    ASSERT_TRUE(own.valid());
    // Refused, as this process is not the service; the open itself succeeded, which is enough for
    // the server to try to impersonate.
    EXPECT_FALSE(transact(Request::status()).has_value());
    const auto level = own.impersonation_level();

    const std::vector<PipeOpen> calls = opens.take();
    // One open per exchange: the pipe existed both times, so there was nothing to retry.
    ASSERT_EQ(calls.size(), 2u);
    for (const PipeOpen& call : calls) {
        // Without this flag the system ignores the level bits and the server gets the default
        // level, which is impersonation.
        EXPECT_NE(call.flags & SECURITY_SQOS_PRESENT, 0u) << std::hex << call.flags;
        EXPECT_EQ(call.flags & level_bits, DWORD{SECURITY_IDENTIFICATION})
            << std::hex << call.flags;
    }
    // Where the system honours the client's level, the server's token shows it.
    if (!under_wine()) {
        ASSERT_TRUE(level.has_value());
        EXPECT_EQ(*level, SecurityIdentification);
    }
}

// Every open asks for the rights that the service's pipe grants and nothing more (wine does not
// enforce the pipe's descriptor, Windows refuses any right beyond it), with no sharing and the
// flags of overlapped I/O at identification level; the opens retried while the pipe is busy or
// missing ask the same.
TEST_F(PipeClient, EveryOpenAsksForThePipeRightsOnly) {
    const PipeOpen expected{zorl::base::widen(pipe()),
                            pipe_client::pipe_access,
                            0,
                            false,
                            OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                            false};
    // Guards the expectation itself: if pipe_access were ever widened to these generic rights, the
    // comparisons below would still agree with it.
    ASSERT_NE(expected.access, DWORD{GENERIC_READ | GENERIC_WRITE});
    RecordedPipeOpens opens;
    // take empties the list, so each stage counts its own opens. The minimum matters because the
    // loop would pass on an empty list.
    const auto expect_each_as_expected = [&](std::size_t at_least) {
        const std::vector<PipeOpen> calls = opens.take();
        EXPECT_GE(calls.size(), at_least);
        for (const PipeOpen& call : calls) EXPECT_EQ(call, expected);
    };
    {
        SCOPED_TRACE("an exchange with the running service");
        zorl::test::FakeService service;
        ASSERT_TRUE(service.created());
        ASSERT_TRUE(service.start());
        const auto status = transact(Request::status());
        ASSERT_TRUE(status.has_value()) << status.error().detail;
        expect_each_as_expected(1);

        // Another client holds the service's single pipe instance.
        SCOPED_TRACE("the pipe busy");
        service.script({{"reply", "no_read"}, {"delay_ms", 5000}});
        // Calls CreateFileW directly and not through the client's hook, so this open with generic
        // rights is not among the recorded ones.
        zorl::base::FileHandle other(::CreateFileW(zorl::base::widen(pipe()).c_str(),
                                                   GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                   OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(other.valid());
        const auto busy = transact(Request::status(), 700ms);
        ASSERT_FALSE(busy.has_value());
        EXPECT_EQ(busy.error().kind, Kind::timeout);
        // At least two opens, the first and one retry, show that the rights were compared for a
        // retried open too.
        expect_each_as_expected(2);
    }
    {
        SCOPED_TRACE("missing while its service runs");
        // The first service ended with its scope, so this one can be installed under the same
        // service name.
        zorl::test::FakeService service(pipe() + "-elsewhere");
        ASSERT_TRUE(service.created());
        ASSERT_TRUE(service.start());
        const auto missing = transact(Request::status(), 700ms);
        ASSERT_FALSE(missing.has_value());
        EXPECT_EQ(missing.error().kind, Kind::unavailable);
        expect_each_as_expected(2);
    }
}

// Needs neither service nor identity, so it is a plain TEST without the fixture.
TEST(PipeError, TextsAndClientErrors) {
    struct Case {
        PipeError error;
        std::string text;
        TunErrorCode code;
        std::string message;
    };
    const Case cases[] = {
        {{Kind::unavailable, "d"},
         "Zorl 特权服务不可用",
         TunErrorCode::helper_missing,
         "Zorl 特权服务不可用"},
        {{Kind::peer_unverified, "d"},
         "服务没有正常启动",
         TunErrorCode::peer_unverified,
         "服务没有正常启动"},
        {{Kind::io, "d"},
         "连不上 Zorl 特权服务：d",
         TunErrorCode::transport_error,
         "与 Zorl 特权服务的连接失败"},
        {{Kind::timeout, "d"},
         "Zorl 特权服务没有在期限内回复：d",
         TunErrorCode::timeout,
         "Zorl 特权服务没有在限定时间内回复"},
        {{Kind::protocol, "d"},
         "特权服务返回了无法识别的回复：d",
         TunErrorCode::transport_error,
         "与 Zorl 特权服务的连接失败"},
    };
    for (const Case& c : cases) {
        // For unavailable and peer_unverified the text leaves out the detail "d"; for io, timeout
        // and protocol it is appended.
        EXPECT_EQ(c.error.text(), c.text);
        const auto e = pipe_client::to_client_error(c.error);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.message);
        // The client's detail carries this longer text, while its message stays general, so "d"
        // can be found there for the three kinds that append it.
        EXPECT_EQ(e.detail(), nlohmann::json({{"detail", c.text},
                                              {"local_code", std::string(to_text(c.code))}}));
    }
}

}  // namespace
}  // namespace zorl_tun
