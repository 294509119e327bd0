#include "service/windows/control.hpp"

#include <chrono>
#include <thread>

#include "service/windows/service_status.hpp"
#include "service/windows/service_system.hpp"

namespace kest::service {

namespace {

// Runs `body` on a new detached thread; when no thread can be started it runs here instead,
// since a stop that was asked for must still happen.
template <class F>
void on_new_thread(F body) noexcept {
  try {
    std::thread(body).detach();
    return;
  } catch (...) {
  }
  body();
}

}  // namespace

void run_stop_sequence() noexcept {
  try {
    auto system = service_system();
    system->stop_core();
    // Reporting the stop before leaving keeps the service control manager from taking the
    // exit for a crash (and running recovery actions).
    if (SERVICE_STATUS_HANDLE handle = status_handle()) {
      system->set_status(handle, stopped_status(NO_ERROR, 0));
    }
    system->end_process(0);
    return;
  } catch (...) {
  }
  ::ExitProcess(0);
}

DWORD WINAPI handle_control(DWORD control, DWORD, LPVOID, LPVOID) noexcept {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      on_new_thread([] { run_stop_sequence(); });
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void request_service_stop() noexcept {
  on_new_thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run_stop_sequence();
  });
}

}  // namespace kest::service
