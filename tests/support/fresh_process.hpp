// Cases about state that a process can set only once (the identity record, the logger slot)
// run in a fresh process of their own.
//
//     TEST(Identity, InstallingTwiceKeepsTheFirst) {
//         const auto run = zorl::test::in_fresh_process([] {
//             ...
//             std::_Exit(ok ? 0 : 1);
//         });
//         EXPECT_EQ(run.exit_code, 0u) << run.err;
//     }
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>

#include "tests/support/fake_kernel.hpp"

namespace zorl::test {

// The exit code of a fresh process whose body returned instead of ending the process.
inline constexpr DWORD kFreshBodyReturned = 0xB0D7;

// Runs `body` in a fresh process: this test program started again with only the running
// test selected, which runs the test up to this call (the earlier calls of the test do
// nothing there) and then `body`, which ends the process (std::_Exit, std::abort). Gives what
// that process did: whether it ended within `limit` (else it was killed), its exit code and
// its output.
//
// gtest's death tests work the same way, but when the start of their child fails they end
// the whole test program, with their message in a file nobody reads. Under wine such a start
// fails now and then on a busy machine (the child ends while wine is still setting it up:
// ERROR_INTERNAL_ERROR); this child is started by process::start, which makes that start
// once more.
ProcessOutcome in_fresh_process(const std::function<void()>& body,
                                std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace zorl::test
