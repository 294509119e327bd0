#pragma once

#include <asio/awaitable.hpp>

#include "common/result.hpp"
#include "rpc/operations.hpp"

namespace kest::service {

// Loads the key, resolves the pipe name and serves the pipe with `ctx` until the server fails;
// completes only with that error.
asio::awaitable<Error> run_hub(rpc::DispatchContext ctx);

}  // namespace kest::service
