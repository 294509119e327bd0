/*
 * Keeps the process-wide ServiceSystem and status handle that the service thread, the control
 * handler and the stop thread share. The first service_system() call with nothing installed
 * creates the real system under the same mutex that install uses, so a test must install its own
 * before that call to be the one used.
 */
#include "service/windows/service_system.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "ops/core.hpp"
#include "service/windows/error_log.hpp"

namespace kest::service {

namespace {

std::mutex g_system_mutex;
std::shared_ptr<const ServiceSystem> g_system;
// Atomic because the stop sequence may read it on a different thread from the one start_service
// stores it on.
std::atomic<SERVICE_STATUS_HANDLE> g_status_handle{nullptr};

}  // namespace

ServiceSystem real_service_system() {
  ServiceSystem system;
  system.register_handler = [](const wchar_t* name, LPHANDLER_FUNCTION_EX handler) {
    return ::RegisterServiceCtrlHandlerExW(name, handler, nullptr);
  };
  system.set_status = [](SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS& status) {
    // SetServiceStatus takes a non-const pointer, so the const status is copied first.
    SERVICE_STATUS copy = status;
    return ::SetServiceStatus(handle, &copy) != FALSE;
  };
  system.write_error_log = [](const Error& error) { write_error_log(error); };
  system.stop_core = [] { ops::stop_core_for_exit(); };
  system.end_process = [](UINT exit_code) { ::ExitProcess(exit_code); };
  return system;
}

void install_service_system(ServiceSystem system) {
  // Built before the lock is taken; callers still holding the previous pointer keep using that
  // system until they drop it.
  auto installed = std::make_shared<const ServiceSystem>(std::move(system));
  std::lock_guard<std::mutex> lock(g_system_mutex);
  g_system = std::move(installed);
}

std::shared_ptr<const ServiceSystem> service_system() {
  std::lock_guard<std::mutex> lock(g_system_mutex);
  if (!g_system) g_system = std::make_shared<const ServiceSystem>(real_service_system());
  return g_system;
}

void set_status_handle(SERVICE_STATUS_HANDLE handle) noexcept {
  g_status_handle.store(handle);
}

SERVICE_STATUS_HANDLE status_handle() noexcept {
  return g_status_handle.load();
}

}  // namespace kest::service
