/*
 * Checks the service status and configuration queries against the live Windows service control
 * manager, so the tests need the rights to create services. A helper object registers a throwaway
 * service under a name of its own and removes it in its destructor. The tests read back the
 * program path from various command lines, ask for a service that is absent, and follow a real
 * child program from stopped to running and back. Starting and stopping are requests, so the state
 * is polled afterwards before anything is compared.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "base/text.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/service_start_lock.hpp"
#include "base/path.hpp"
#include "base/process.hpp"
#include "base/scm.hpp"

namespace zorl::base {
namespace {

using namespace std::chrono_literals;

using scm::ScHandle;

// A service registered for one test with the given command line; stopped and
// deleted when the object goes away.
class TestService {
  public:
    // A failure here leaves service_ empty instead of throwing, so a test must check created()
    // before it uses the object. The process id and the counter keep names apart between test
    // processes and between objects of one process.
    explicit TestService(const std::wstring& command) {
        static int n = 0;
        name_ =
            "ZorlTunTest-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++n);
        manager_.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (!manager_) return;
        const std::wstring wname = zorl::base::widen(name_);
        // Demand start means that Windows does not launch the command by itself; registering it
        // does not require the program to exist.
        service_.reset(::CreateServiceW(manager_.get(), wname.c_str(), wname.c_str(),
                                        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(),
                                        nullptr, nullptr, nullptr, nullptr, nullptr));
    }
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;
    // ControlService fails for a service that is not running, and the wait is then skipped.
    // DeleteService only marks the service: Windows drops the entry once it has stopped and the
    // last handle to it is closed.
    ~TestService() {
        if (!service_) return;
        SERVICE_STATUS status{};
        if (::ControlService(service_.get(), SERVICE_CONTROL_STOP, &status))
            wait_for(SERVICE_STOPPED);
        ::DeleteService(service_.get());
    }

    bool created() const { return service_.valid(); }
    const std::string& name() const { return name_; }
    // The lock object lives until the result has been computed, so it is held for the whole start
    // call.
    bool start() {
        const zorl::test::ServiceStartLock one_start;
        return zorl::test::start_service(service_.get());
    }
    // True means only that the stop request was accepted; call wait_for(SERVICE_STOPPED) to know
    // that it has ended.
    bool stop() {
        SERVICE_STATUS status{};
        return ::ControlService(service_.get(), SERVICE_CONTROL_STOP, &status);
    }
    // Asks every 20 ms for up to 10 s. A failed query counts as not there yet, so it is retried
    // and never ends the wait early.
    bool wait_for(DWORD state) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto s = scm::service_status(name_);
            if (s && s->current_state == state) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

  private:
    std::string name_;
    ScHandle manager_;
    ScHandle service_;
};

TEST(ServiceManager, ConfigGivesTheBareExecutablePath) {
    struct Case {
        const wchar_t* command;
        const char* path;
    };
    // A quoted program runs to the closing quote, or to the end of the text if there is none. An
    // unquoted one starts after leading blanks and ends at the first white space, whether space,
    // tab or U+3000.
    const Case cases[] = {
        {LR"("C:\Program Files\zorl-cli\zorl-cli-service.exe" --service)",
         R"(C:\Program Files\zorl-cli\zorl-cli-service.exe)"},
        {LR"("C:\Program Files\zorl-cli\zorl-cli-service.exe")",
         R"(C:\Program Files\zorl-cli\zorl-cli-service.exe)"},
        {LR"(C:\zorl\zorl-cli-service.exe --service --x)", R"(C:\zorl\zorl-cli-service.exe)"},
        {LR"(C:\zorl\zorl-cli-service.exe)", R"(C:\zorl\zorl-cli-service.exe)"},
        {L"  C:\\zorl\\svc.exe\t--service", R"(C:\zorl\svc.exe)"},
        {L"C:\\zorl\\svc.exe\u3000--service", R"(C:\zorl\svc.exe)"},  // ideographic space
        {LR"("C:\no closing quote\svc.exe --service)", R"(C:\no closing quote\svc.exe --service)"},
        {L"C:\\中文\\服务.exe --service", "C:\\中文\\服务.exe"},
        // No program at all: an empty path (the helper then counts as not found).
        {LR"("" --service)", ""},
        {L"   ", ""},
    };
    for (const Case& c : cases) {
        TestService svc(c.command);
        ASSERT_TRUE(svc.created());
        // The comparison is with a filled optional, so the rows with an empty path demand an empty
        // string and would fail on nullopt.
        EXPECT_EQ(scm::service_config(svc.name()), std::optional<std::string>(c.path))
            << zorl::base::narrow(c.command);
    }
}

TEST(ServiceManager, AServiceThatIsNotInstalled) {
    const std::string name = "ZorlTunTest-missing-" + std::to_string(::GetCurrentProcessId());
    const auto status = scm::service_status(name);
    ASSERT_FALSE(status.has_value());
    // 1060 is ERROR_SERVICE_DOES_NOT_EXIST. The extra parentheses keep the comma inside the braces
    // from splitting the macro's arguments.
    EXPECT_EQ(status.error(), (scm::ScmError{"服务 " + name + " 未安装（Win32 1060）", 1060}));
    EXPECT_FALSE(status.error().status_query_failed());
    EXPECT_EQ(scm::service_config(name), std::nullopt);
}

TEST(ServiceManager, StatusFollowsTheServiceAndNamesItsProcess) {
    const std::wstring exe = zorl::test::test_child_path().wstring();
    // The service's own name is its argument, so the command line is only known after
    // the name is chosen: register it, then point it at test_child running as that name.
    TestService svc(L"placeholder");
    ASSERT_TRUE(svc.created());
    {
        // These handles are closed at the end of the block, so they cannot delay the removal of
        // the service later.
        ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ScHandle service(::OpenServiceW(manager.get(), zorl::base::widen(svc.name()).c_str(),
                                        SERVICE_ALL_ACCESS));
        // The quotes keep a path with spaces in one piece.
        const std::wstring command = L"\"" + exe + L"\" service " + zorl::base::widen(svc.name());
        // SERVICE_NO_CHANGE and the null arguments leave the other settings as registered; only
        // the command line is replaced.
        ASSERT_TRUE(::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                           SERVICE_NO_CHANGE, command.c_str(), nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr));
    }
    // A stopped service has no process, hence the id 0.
    EXPECT_EQ(scm::service_status(svc.name()), (scm::ServiceStatus{SERVICE_STOPPED, 0}));
    EXPECT_TRUE(path::canonical_eq(scm::service_config(svc.name()).value_or(""),
                                   zorl::base::path_to_utf8(zorl::test::test_child_path())));

    ASSERT_TRUE(svc.start());
    ASSERT_TRUE(svc.wait_for(SERVICE_RUNNING));
    // wait_for reports only success, so the status is read again to get the process id.
    const auto running = scm::service_status(svc.name());
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->current_state, static_cast<std::uint32_t>(SERVICE_RUNNING));
    ASSERT_NE(running->process_id, 0u);
    // The reported process is the service program.
    zorl::base::Handle h(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, running->process_id));
    ASSERT_TRUE(h.valid());
    const auto id = process::identity(h.get());
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(path::canonical_eq(id->image_path,
                                   zorl::base::path_to_utf8(zorl::test::test_child_path())));

    ASSERT_TRUE(svc.stop());
    ASSERT_TRUE(svc.wait_for(SERVICE_STOPPED));
    EXPECT_EQ(scm::service_status(svc.name()), (scm::ServiceStatus{SERVICE_STOPPED, 0}));
}

}  // namespace
}  // namespace zorl::base
