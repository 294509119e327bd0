#include "service/windows/service_main.hpp"

#include <exception>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>

#include "runtime/runtime.hpp"
#include "service/config.hpp"
#include "service/hub/run_hub.hpp"
#include "service/windows/run_service.hpp"
#include "service/wiring.hpp"
#include "win/os_error.hpp"
#include "win/wide.hpp"

namespace kest::service {

namespace {

// The top-level task: runs the service against the real hub; never fails itself.
asio::awaitable<void> top_level_task(rpc::DispatchContext ctx) {
  try {
    co_await run_service([ctx]() { return run_hub(ctx); });
  } catch (...) {
    // Nothing may leave the task; run_service reports its own failures.
  }
}

}  // namespace

void WINAPI service_main(DWORD argc, LPWSTR* argv) {
  std::vector<std::string> args;
  try {
    for (DWORD i = 0; i < argc && argv != nullptr; ++i) {
      args.push_back(win::from_wide(argv[i] != nullptr ? argv[i] : L""));
    }
  } catch (...) {
    // Start arguments influence nothing, so failing to keep them changes nothing.
  }

  try {
    auto runtime = runtime::Runtime::create();
    if (!runtime) return;
    const rpc::Operations ops = make_service_operations();
    std::promise<void> finished;
    asio::co_spawn((*runtime)->executor(),
                   top_level_task(rpc::DispatchContext{ops, (*runtime)->blocking()}),
                   [&finished](std::exception_ptr) { finished.set_value(); });
    finished.get_future().wait();
    (*runtime)->shutdown();
  } catch (...) {
    // A runtime that cannot be built or driven ends the callback without a report.
  }
}

Result<std::monostate, Error> run_service_dispatcher() {
  using R = Result<std::monostate, Error>;
  std::string name = resolve_service_name();
  std::optional<std::wstring> wide = win::to_wide(name);
  if (name.find('\0') != std::string::npos || !wide) {
    return R::failure(Error{"service name contains a nul byte"});
  }
  SERVICE_TABLE_ENTRYW table[] = {{wide->data(), &service_main}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    DWORD code = win::last_error();
    return R::failure(Error{win::os_error_text(code), code, true});
  }
  return std::monostate{};
}

}  // namespace kest::service
