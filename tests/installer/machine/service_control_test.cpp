// The installer's service-manager operations against wine's service manager, with the
// stand-in service registered under the installer tests' own name.
#include "src/installer/service_control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/installer/machine/machine.hpp"

namespace zorl_cli::install::testing {
namespace {

using ::testing::HasSubstr;

// The stand-in service copied to a path with blanks.
struct Registered {
    // Declared before binary, whose initializer reads m.temp. Members are destroyed in reverse
    // order after the destructor body, so m is still usable while that body stops and deletes the
    // service.
    Machine m;
    fs::path binary = m.temp.path() / L"with blanks" / L"zorl-cli-service.exe";
    // Only lays out the file and registers nothing. Each test calls create_service itself, which
    // lets a test begin with no service present.
    Registered() {
        fs::create_directories(binary.parent_path());
        fs::copy_file(zorl::test::fixture_path(L"inst_service.exe"), binary);
    }
    ~Registered() {
        ::DeleteFileW((binary.parent_path() / L"ignore-stop").c_str());
        // A stop that fails or times out gets one more wait of up to timing.stop, and the deletion
        // is tried whatever that wait returns.
        if (!stop_service(m.timing))
            (void)wait_for_service_state(SERVICE_STOPPED, m.timing.stop, "停止");
        (void)delete_service(m.timing);
    }
};

// Reads the failure actions that the service manager has stored. The list is copied into *actions
// because lpsaActions in the returned struct points into a local buffer that is gone on return;
// callers may use only the plain values of the struct, such as dwResetPeriod. Gives nullopt when
// the query fails and leaves *actions untouched.
std::optional<SERVICE_FAILURE_ACTIONSW> failure_actions(std::vector<SC_ACTION>* actions) {
    zorl::base::scm::ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    const std::wstring name = zorl::base::widen(test_service_name);
    zorl::base::scm::ScHandle service(
        ::OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG));
    // The first query has no buffer and serves only to learn the size.
    DWORD needed = 0;
    ::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
    // 64-bit elements give the alignment that the struct and its pointers need. The size is
    // rounded down to whole elements and 8 are added: needed = 100 gives 12 + 8 = 20 elements, or
    // 160 bytes. With needed still 0 there are 64 bytes.
    std::vector<std::uint64_t> buffer(needed / 8 + 8);
    if (!::QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
                                reinterpret_cast<BYTE*>(buffer.data()),
                                static_cast<DWORD>(buffer.size() * 8), &needed))
        return std::nullopt;
    const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    actions->assign(fa->lpsaActions, fa->lpsaActions + fa->cActions);
    return *fa;
}

TEST(ServiceControl, CreateThenUpdateKeepsTheErrorControlAndSetsTheRest) {
    Registered r;
    auto created = create_service(r.binary);
    ASSERT_TRUE(created) << created.error();
    // The value tells a new registration (true) from an update of an existing one (false, as in
    // the second call below).
    EXPECT_TRUE(*created);
    auto reg = registration();
    ASSERT_TRUE(reg);
    // The path contains a blank, so it must be stored in quotes; without them Windows could take
    // the part before the blank for the program.
    EXPECT_EQ(reg->binary_path, L"\"" + r.binary.wstring() + L"\"");
    EXPECT_EQ(reg->error_control, DWORD{SERVICE_ERROR_NORMAL});
    std::vector<SC_ACTION> actions;
    if (const auto fa = failure_actions(&actions)) {
        // The reset period is in seconds, so 86400 is one day. The delays below are in
        // milliseconds, so 60000 is one minute.
        EXPECT_EQ(fa->dwResetPeriod, 86400u);
        ASSERT_EQ(actions.size(), 2u);
        for (const auto& a : actions) {
            EXPECT_EQ(a.Type, SC_ACTION_RESTART);
            EXPECT_EQ(a.Delay, 60000u);
        }
    }

    // Someone changed the registration meanwhile.
    {
        zorl::base::scm::ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        const std::wstring name = zorl::base::widen(test_service_name);
        zorl::base::scm::ScHandle service(
            ::OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
        // Start type, error control, path and display name all move away from what create_service
        // set, so each check after the second call can tell a restored value from one left alone.
        ASSERT_TRUE(::ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_DEMAND_START,
                                           SERVICE_ERROR_IGNORE, L"C:\\elsewhere.exe", nullptr,
                                           nullptr, nullptr, nullptr, nullptr, L"Renamed"));
    }
    created = create_service(r.binary);
    ASSERT_TRUE(created) << created.error();
    EXPECT_FALSE(*created);
    reg = registration();
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->binary_path, L"\"" + r.binary.wstring() + L"\"");
    EXPECT_EQ(reg->display_name, L"zorl-cli Privileged Service");
    EXPECT_EQ(reg->start_type, DWORD{SERVICE_AUTO_START});
    // Still the value set by hand and not the SERVICE_ERROR_NORMAL of a fresh registration: an
    // update leaves the error control as it finds it.
    EXPECT_EQ(reg->error_control, DWORD{SERVICE_ERROR_IGNORE});
}

TEST(ServiceControl, RepeatedOperationsSucceed) {
    Registered r;
    // Nothing registered: stop and delete have nothing to do, start names the service.
    EXPECT_TRUE(stop_service(r.m.timing));
    EXPECT_TRUE(delete_service(r.m.timing));
    EXPECT_EQ(start_service(r.m.timing).error(), "服务 ZorlCliInstallerTestService 未安装");
    EXPECT_EQ(query_service_state().value(), (ServiceState{false, false}));

    ASSERT_TRUE(create_service(r.binary));
    // The first flag is whether the service is registered, the second whether it runs: {true,
    // false} here, {true, true} after the start.
    EXPECT_EQ(query_service_state().value(), (ServiceState{true, false}));
    // Registered but stopped: the stop returns at once.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop_service(r.m.timing));
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    ASSERT_TRUE(start_service(r.m.timing));
    EXPECT_TRUE(start_service(r.m.timing));  // already running
    EXPECT_EQ(query_service_state().value(), (ServiceState{true, true}));
    EXPECT_TRUE(stop_service(r.m.timing));
    EXPECT_EQ(query_service_state().value(), (ServiceState{true, false}));
    EXPECT_TRUE(delete_service(r.m.timing));
    EXPECT_EQ(query_service_state().value(), (ServiceState{false, false}));
}

TEST(ServiceControl, WaitsRunOutWithTheirLabelAndLimit) {
    Registered r;
    ASSERT_TRUE(create_service(r.binary));
    ASSERT_TRUE(start_service(r.m.timing));
    write_text(r.binary.parent_path() / L"ignore-stop", "");
    // A copy with a short limit, so that the fixture's destructor still cleans up with the full
    // times of r.m.timing.
    ServiceTiming quick = r.m.timing;
    quick.stop = std::chrono::seconds(1);
    EXPECT_EQ(stop_service(quick).error(), "等待服务停止超时（1s）");
    // The label passed in becomes part of the message, and the limit is printed in seconds: 1 s
    // gives 1s, 300 ms gives 0.3s.
    EXPECT_EQ(
        wait_for_service_state(SERVICE_STOPPED, std::chrono::milliseconds(300), "停止").error(),
        "等待服务停止超时（0.3s）");
    // The ignored stop goes through once the stand-in lets it.
    fs::remove(r.binary.parent_path() / L"ignore-stop");
    EXPECT_TRUE(wait_for_service_state(SERVICE_STOPPED, std::chrono::seconds(5), "停止"));
}

TEST(ServiceControl, AServiceKeptOpenByAnotherProgramIsReportedAsStillBeingDeleted) {
    Registered r;
    ASSERT_TRUE(create_service(r.binary));
    zorl::base::scm::ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    const std::wstring name = zorl::base::widen(test_service_name);
    // The service manager only marks a service for deletion while a handle to it is open, and
    // drops the record when the last one closes. Any access right is enough for that, so the
    // weakest useful one is requested.
    zorl::base::scm::ScHandle kept(
        ::OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
    ASSERT_TRUE(kept);
    ServiceTiming quick = r.m.timing;
    quick.removal = std::chrono::seconds(1);
    const auto deleted = delete_service(quick);
    if (deleted) GTEST_SKIP() << "wine removed the service while a handle was open";
    EXPECT_EQ(deleted.error(), "服务仍在删除中，稍后重试卸载");
    kept.reset();
    // With the handle closed the retry must succeed, whether the record has already gone or not,
    // since deleting an absent service counts as success.
    EXPECT_TRUE(delete_service(r.m.timing));
}

}  // namespace
}  // namespace zorl_cli::install::testing
