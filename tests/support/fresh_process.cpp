/*
 * Starts the running test program again with a filter for the current test and a variable that
 * names one call, such as Suite.Name#1 for the second. The child repeats the test, counts its
 * calls in the same way, gets a default outcome from those that do not match and runs the body at
 * the one that does. The calls must therefore come in the same order in both processes.
 */
#include "tests/support/fresh_process.hpp"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "tests/support/scoped_env.hpp"

namespace zorl::test {
namespace {

// Set for the started program: the call whose body it runs.
constexpr const wchar_t* kVariable = L"ZORL_TEST_FRESH_PROCESS";

std::optional<std::wstring> variable() {
    const DWORD n = ::GetEnvironmentVariableW(kVariable, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    // The size from the first call includes the terminating null and the second result does not,
    // so this resize drops it.
    value.resize(::GetEnvironmentVariableW(kVariable, value.data(), n));
    return value;
}

std::filesystem::path this_program() {
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

}  // namespace

ProcessOutcome in_fresh_process(const std::function<void()>& body,
                                std::chrono::milliseconds limit) {
    // Calls are counted per test, so that the started program knows which one is its own.
    static std::string counted_test;
    static int calls = 0;
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test =
        info ? std::string(info->test_suite_name()) + "." + info->name() : std::string();
    if (test != counted_test) {
        counted_test = test;
        calls = 0;
    }
    const std::wstring call = zorl::base::widen(test + "#" + std::to_string(calls++));

    if (const auto wanted = variable()) {
        if (*wanted != call) return {};
        body();
        // _Exit flushes no stdio buffers, so unflushed output of the body would be lost.
        std::fflush(nullptr);
        std::_Exit(static_cast<int>(kFreshBodyReturned));
    }
    if (!info) {
        ADD_FAILURE() << "in_fresh_process runs only inside a test";
        return {};
    }
    const ScopedEnv mark(kVariable, call);
    return run_program(this_program(), {L"--gtest_filter=" + zorl::base::widen(test)}, limit);
}

}  // namespace zorl::test
