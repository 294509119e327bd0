/*
 * Builds the SERVICE_STATUS reports for a service running in its own process; every field not set
 * here stays zero, so only the running report accepts a control (stop) and only the starting
 * report carries a wait hint.
 */
#include "service/windows/service_status.hpp"

namespace kest::service {

namespace {

SERVICE_STATUS own_process_status(DWORD state) noexcept {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  return status;
}

}  // namespace

SERVICE_STATUS starting_status() noexcept {
  SERVICE_STATUS status = own_process_status(SERVICE_START_PENDING);
  status.dwWaitHint = 5000;
  return status;
}

SERVICE_STATUS running_status() noexcept {
  SERVICE_STATUS status = own_process_status(SERVICE_RUNNING);
  status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  return status;
}

SERVICE_STATUS stopped_status(DWORD win32_exit_code, DWORD service_exit_code) noexcept {
  SERVICE_STATUS status = own_process_status(SERVICE_STOPPED);
  status.dwWin32ExitCode = win32_exit_code;
  status.dwServiceSpecificExitCode = service_exit_code;
  return status;
}

SERVICE_STATUS failed_status() noexcept {
  // ERROR_SERVICE_SPECIFIC_ERROR tells the service control manager to read the service-specific
  // code, here 1, instead.
  return stopped_status(ERROR_SERVICE_SPECIFIC_ERROR, 1);
}

}  // namespace kest::service
