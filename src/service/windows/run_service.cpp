#include "service/windows/run_service.hpp"

#include <optional>
#include <string>

#include "service/config.hpp"
#include "service/windows/control.hpp"
#include "service/windows/service_status.hpp"
#include "service/windows/service_system.hpp"
#include "win/os_error.hpp"
#include "win/wide.hpp"

namespace kest::service {

namespace {

Error winapi_error() {
  Error error;
  error.description = WINAPI_ERROR_DESCRIPTION;
  error.code = win::last_error();
  error.has_code = true;
  return error;
}

// The service name as a NUL-terminated UTF-16 string; an embedded NUL cannot be passed on.
Result<std::wstring, Error> wide_service_name() {
  std::string name = resolve_service_name();
  std::optional<std::wstring> wide = win::to_wide(name);
  if (name.find('\0') != std::string::npos || !wide) {
    return Result<std::wstring, Error>::failure(Error{"service name contains a nul byte"});
  }
  return std::move(*wide);
}

// Registers the handler and makes the two early reports; the status handle on success.
Result<SERVICE_STATUS_HANDLE, Error> start_service(const ServiceSystem& system) {
  using R = Result<SERVICE_STATUS_HANDLE, Error>;
  auto name = wide_service_name();
  if (!name) return R::failure(std::move(name).error());
  SERVICE_STATUS_HANDLE handle = system.register_handler(name->c_str(), &handle_control);
  if (handle == nullptr) return R::failure(winapi_error());
  set_status_handle(handle);
  if (!system.set_status(handle, starting_status())) return R::failure(winapi_error());
  if (!system.set_status(handle, running_status())) return R::failure(winapi_error());
  return handle;
}

}  // namespace

asio::awaitable<Error> run_service(Hub hub) {
  auto system = service_system();
  auto started = start_service(*system);
  if (!started) {
    system->write_error_log(started.error());
    co_return std::move(started).error();
  }
  Error error = co_await hub();
  // The line goes to disk before SERVICE_STOPPED: once that report is made the dispatcher may
  // return and end the process before a later write could happen.
  system->write_error_log(error);
  system->set_status(*started, failed_status());
  co_return error;
}

}  // namespace kest::service
