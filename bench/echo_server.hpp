#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "common/result.hpp"

namespace kest::bench {

// The transport floor: a pipe server with the helper's pipe parameters (the same instance
// creation and connect wait) whose connections read one frame and answer with `response` as
// one frame, with nothing in between. Returns only when the first instance cannot be made.
asio::awaitable<Error> serve_echo(std::string pipe_name, std::string response);

}  // namespace kest::bench
