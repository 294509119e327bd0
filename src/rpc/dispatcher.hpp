#pragma once

#include <asio/awaitable.hpp>

#include "rpc/messages.hpp"
#include "rpc/operations.hpp"

namespace kest::rpc {

// Checks, authenticates and executes one decoded request; always produces a response.
asio::awaitable<HelperResponse> dispatch_request(HelperRequest request, DispatchContext ctx);

}  // namespace kest::rpc
