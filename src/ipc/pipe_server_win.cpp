/*
 * Runs the pipe accept loop. One security descriptor serves every instance, and each pass creates
 * an instance, waits for a client and spawns its task detached, so that a new instance waits while
 * earlier clients are still being served. Failures after the first instance are logged and retried
 * after a pause.
 */
#include "ipc/pipe_server.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ipc/frame.hpp"
#include "ipc/pipe_instance.hpp"
#include "ops/recent_log.hpp"
#include "win/os_error.hpp"

namespace kest::ipc {

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(100);

// Waits the retry pause without holding a thread.
asio::awaitable<void> pause(const asio::any_io_executor& ex) {
  asio::steady_timer timer(ex, kRetryPause);
  std::error_code ignored;
  // The timer's error is ignored; an early wake only shortens the pause.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

asio::awaitable<Error> serve_pipe(std::string pipe_name, ConnectionTask serve_one) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto security = make_pipe_security();
  if (!security) co_return std::move(security).error();
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), security->get(), FALSE};

  bool first_instance = true;
  for (;;) {
    auto instance = open_pipe_instance(ex, pipe_name, attributes, first_instance);
    if (!instance) {
      // Only the first instance's failure is returned, so a pipe name that cannot be claimed at
      // start ends the server; later failures are logged and retried every 100 ms.
      if (first_instance) co_return std::move(instance).error();  // `security` is freed here
      ops::push_log("Failed to create pipe instance: " + instance.error().description);
      co_await pause(ex);
      continue;
    }
    first_instance = false;
    asio::windows::stream_handle pipe = std::move(instance).value();

    if (const std::error_code ec = co_await await_client(pipe)) {
      ops::push_log("IPC connect error: " + win::os_error_text(static_cast<DWORD>(ec.value())));
      co_await pause(ex);
      continue;  // the failed instance closes here
    }
    // The pipe moves into the task, which owns it from here on; the loop does not wait for the
    // task and goes on to create the next instance.
    asio::co_spawn(ex, serve_one(std::move(pipe)), asio::detached);
  }
}

asio::awaitable<Error> serve_pipe(std::string pipe_name, rpc::DispatchContext ctx) {
  co_return co_await serve_pipe(std::move(pipe_name), [ctx](asio::windows::stream_handle pipe) {
    return handle_connection(std::move(pipe), ctx);
  });
}

}  // namespace kest::ipc
