// One service start at a time in the wine prefix, against the service program run by hand.
//
// Wine gives a program that calls StartServiceCtrlDispatcher the control pipe of whichever
// service the service manager is starting at that moment, also when the program was not
// started by the manager: the program then takes over that start, and the real service
// process never serves. Tests that start a service hold this lock across StartServiceW, and
// the test that runs the service program from a command line holds it while the program runs.
#pragma once

#include <windows.h>

namespace zorl::test {

class ServiceStartLock {
  public:
    ServiceStartLock()
        : mutex_(::CreateMutexW(nullptr, FALSE, L"Global\\zorl-test-service-start")) {
        // An abandoned lock (its holder ended) is taken over.
        if (mutex_ != nullptr) held_ = ::WaitForSingleObject(mutex_, INFINITE) != WAIT_FAILED;
    }
    ~ServiceStartLock() {
        if (held_) ::ReleaseMutex(mutex_);
        if (mutex_ != nullptr) ::CloseHandle(mutex_);
    }
    ServiceStartLock(const ServiceStartLock&) = delete;
    ServiceStartLock& operator=(const ServiceStartLock&) = delete;

  private:
    HANDLE mutex_;
    bool held_ = false;
};

// StartServiceW, up to three times when wine failed to start the service's process, as it now
// and then does on a busy machine (ERROR_INTERNAL_ERROR; the service stays stopped). On a
// failure GetLastError tells that of the last call.
inline bool start_service(SC_HANDLE service) {
    for (int tries = 1;; ++tries) {
        if (::StartServiceW(service, 0, nullptr)) return true;
        if (::GetLastError() != ERROR_INTERNAL_ERROR || tries == 3) return false;
        ::Sleep(50);
    }
}

}  // namespace zorl::test
