#pragma once

#include <windows.h>
#include <winsock2.h>

#include <functional>
#include <memory>

#include "common/result.hpp"

namespace kest::service {

// What the service shell does to the outside world, replaceable as a whole so that a test can
// record the status reports, the error-log line, the core stop and the process exit in order.
struct ServiceSystem {
  // RegisterServiceCtrlHandlerExW without a context; null on failure (last error set).
  std::function<SERVICE_STATUS_HANDLE(const wchar_t* name, LPHANDLER_FUNCTION_EX handler)>
      register_handler;
  // SetServiceStatus; false on failure (last error set).
  std::function<bool(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status)> set_status;
  // write_error_log.
  std::function<void(const Error& error)> write_error_log;
  // Stops the running core for good: no core can start after it, as the process ends next.
  std::function<void()> stop_core;
  // Ends the process with the exit code (ExitProcess; does not return).
  std::function<void(UINT exit_code)> end_process;
};

// The real system: the service control manager, the error-log file, the core supervisor and
// ExitProcess.
ServiceSystem real_service_system();

// Makes `system` the one the service shell uses from now on (process-wide).
void install_service_system(ServiceSystem system);

// The installed system (the real one when none was installed); safe on any thread.
std::shared_ptr<const ServiceSystem> service_system();

// Remembers the status handle of the registered control handler (process-wide).
void set_status_handle(SERVICE_STATUS_HANDLE handle) noexcept;

// The remembered status handle; null before registration.
SERVICE_STATUS_HANDLE status_handle() noexcept;

}  // namespace kest::service
