#pragma once

#include <functional>

#include <asio/awaitable.hpp>

#include "common/result.hpp"

namespace kest::service {

// The part of the service that serves requests; completes only with the error that ended it.
using Hub = std::function<asio::awaitable<Error>()>;

// The description of errors from registration and the early status reports.
inline constexpr char WINAPI_ERROR_DESCRIPTION[] = "IO error in winapi call";

// Registers the control handler, reports starting and then running, and awaits the hub. Every
// failure is written to the error log exactly once: an early failure returns at once without a
// stopped report; the hub's error is written first and then reported as SERVICE_STOPPED with
// exit codes 1066 and 1. Returns the error.
asio::awaitable<Error> run_service(Hub hub);

}  // namespace kest::service
