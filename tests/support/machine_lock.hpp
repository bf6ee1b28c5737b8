// What the test programs of every build tree on this machine share, whatever their wine
// prefix: the host's loopback ports and a folder of the host (wine's drive Z: is the host's
// root) in which they agree on who uses which.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/win.hpp"

namespace zorl::test {

// The folder of the host that every test program on this machine sees (Z:\tmp\zorl-test-ports;
// the prefix's own temporary folder when there is no Z:\tmp). Created on first use.
const std::filesystem::path& machine_shared_folder();

// The longest wait for a machine lock of a test that was not registered as one that takes it.
inline constexpr std::chrono::seconds kUnregisteredLockWait{60};

// A lock named `name` that one test program at a time holds, across every build tree and
// wine prefix on this machine: a byte-range lock on a file in machine_shared_folder(). Wine
// keeps such locks as the host's own file locks, so they reach across prefixes, and a lock
// goes with its program however that program ends.
//
// For what ctest's RESOURCE_LOCK cannot reach: a test that lets a kernel listen on the
// product's own ports (17890 to 17899) while another tree's test run does the same.
//
// The wait ends, with a test failure of its own, before ctest's time limit ends the test: a test
// registered as one that takes a machine lock (MACHINE_LOCK of zorl_add_test_program) has that
// wait added to its limit and handed to it in ZORL_MACHINE_LOCK_WAIT_SECONDS; any other test,
// and a test program run by hand, waits at most kUnregisteredLockWait, which leaves its body
// the rest of the 120 s that every test has.
class MachineLock {
  public:
    // Waits up to `limit` for the lock; a test failure when it does not come.
    explicit MachineLock(std::wstring_view name, std::chrono::milliseconds limit = default_wait());
    ~MachineLock();
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

    bool held() const { return held_; }

    // The longest wait this test's registration allows: ZORL_MACHINE_LOCK_WAIT_SECONDS (a whole
    // number of seconds above 0), else kUnregisteredLockWait.
    static std::chrono::milliseconds default_wait();

  private:
    zorl::base::FileHandle file_;
    bool held_ = false;
};

// The lock of the product's mixed ports (17890 to 17899), for a test whose kernel listens there.
inline constexpr std::wstring_view kClientPortsLock = L"client-ports";

}  // namespace zorl::test
