#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "rpc/operations.hpp"

namespace kest::rpc {

// Turns one frame's text into the bytes of its response; never fails.
asio::awaitable<std::string> handle_message(std::string text, DispatchContext ctx);

}  // namespace kest::rpc
