#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kest::client {

// Why an exchange with the helper failed.
enum class ClientErrorKind {
  request_too_large,        // the request exceeds the frame limit; nothing was sent
  pipe_absent,              // no pipe of that name exists
  pipe_busy,                // every instance stayed busy past the bound
  server_check_failed,      // the pipe's server is not the expected service; nothing was sent
  closed_without_response,  // the server closed the pipe before a complete response
  response_too_large,       // the response announced more than the frame limit
  malformed_response,       // the response is not UTF-8 or not a response document
  io_failed,                // any other system error while opening, writing or reading
};

struct ClientError {
  ClientErrorKind kind;
  std::string message;  // one line for people
};

// How to reach the helper.
struct PipeOptions {
  std::string pipe_name;
  // How long to keep retrying while every pipe instance is busy.
  std::chrono::milliseconds busy_timeout{std::chrono::seconds(10)};
  // When set, the pipe's server must be the process of this installed service, or nothing is
  // sent (a defence against another local user's instance squatting on the pipe name).
  std::optional<std::string> expected_service;
};

// The process id of the running service `service_name` (QueryServiceStatusEx).
Result<std::uint32_t, ClientError> service_process_id(const std::string& service_name);

// Opens the pipe (retrying while busy, up to the bound; impersonation limited to
// identification), checks its server when asked, writes `payload` as one frame and returns the
// payload of the one response frame.
Result<std::string, ClientError> exchange_frame(const PipeOptions& options,
                                                std::string_view payload);

}  // namespace kest::client
