/*
 * Loads the auth key before the pipe is served, so the first request is already checked against
 * it.
 */
#include "service/hub/run_hub.hpp"

#include <string>

#include "ipc/pipe_server.hpp"
#include "service/auth_key.hpp"
#include "service/config.hpp"

namespace kest::service {

asio::awaitable<Error> run_hub(rpc::DispatchContext ctx) {
  load_auth_key();
  const std::string pipe_name = resolve_pipe_name();
  co_return co_await ipc::serve_pipe(pipe_name, ctx);
}

}  // namespace kest::service
