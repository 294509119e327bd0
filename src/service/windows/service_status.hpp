#pragma once

#include <windows.h>
#include <winsock2.h>

namespace kest::service {

// The starting report: own process, START_PENDING, nothing accepted, checkpoint 0, hint 5000 ms.
SERVICE_STATUS starting_status() noexcept;

// The running report: own process, RUNNING, only the stop control accepted.
SERVICE_STATUS running_status() noexcept;

// The stopped report with the given Win32 and service-specific exit codes.
SERVICE_STATUS stopped_status(DWORD win32_exit_code, DWORD service_exit_code) noexcept;

// The stopped report after the hub failed: ERROR_SERVICE_SPECIFIC_ERROR with service code 1.
SERVICE_STATUS failed_status() noexcept;

}  // namespace kest::service
