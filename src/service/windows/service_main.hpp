#pragma once

#include <windows.h>
#include <winsock2.h>

#include <variant>

#include "common/result.hpp"

namespace kest::service {

// The service-main callback: builds the runtime and runs the service on this thread until it
// has failed; start arguments are accepted and ignored.
void WINAPI service_main(DWORD argc, LPWSTR* argv);

// Hands the calling thread to the service control dispatcher under the resolved service name
// and returns when it does; an error when the name holds a NUL or the dispatcher fails (for
// example 1063 when started from a console).
Result<std::monostate, Error> run_service_dispatcher();

}  // namespace kest::service
