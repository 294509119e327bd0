#pragma once

#include <functional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/windows/stream_handle.hpp>

#include "common/result.hpp"
#include "rpc/operations.hpp"

namespace kest::ipc {

// Serves one connected pipe instance, which it owns.
using ConnectionTask = std::function<asio::awaitable<void>(asio::windows::stream_handle)>;

// Keeps one instance of the pipe waiting and starts `serve_one` as a detached task on the
// current executor for every client that connects; never returns except with the error of the
// security descriptor or of the first instance, after releasing the descriptor.
asio::awaitable<Error> serve_pipe(std::string pipe_name, ConnectionTask serve_one);

// serve_pipe with handle_connection over the request protocol for every connection.
asio::awaitable<Error> serve_pipe(std::string pipe_name, rpc::DispatchContext ctx);

}  // namespace kest::ipc
