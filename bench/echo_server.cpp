/*
 * A bare named-pipe server for measuring transport cost. serve_echo creates pipe instances one
 * after another, waits for a client on each, and hands every connected pipe to its own detached
 * echo_one coroutine. echo_one reads one frame and writes the fixed response back as one frame. A
 * frame is a 4-byte little-endian length followed by the payload. The detached coroutines refer to
 * serve_echo's `response`, which serve_echo keeps in scope while its loop runs.
 */
#include "echo_server.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/limits.hpp"
#include "ipc/pipe_instance.hpp"

namespace kest::bench {

namespace {

// Little-endian, low byte first: 0x00012345 becomes the bytes 45 23 01 00.
std::array<char, 4> length_prefix(std::size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  return {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
          static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
}

// One exchange: the request frame in, the fixed response frame out (prefix and payload as two
// writes, as the helper writes them), then the pipe closes.
asio::awaitable<void> echo_one(asio::windows::stream_handle pipe, const std::string& response) {
  std::error_code ec;
  std::array<unsigned char, 4> prefix{};
  // Completes only when all 4 bytes have arrived; any error ends the exchange, and the pipe closes
  // when `pipe` is destroyed.
  co_await asio::async_read(pipe, asio::buffer(prefix),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  // The top byte is widened before the 24-bit shift because unsigned char promotes to int, where
  // 0x80 << 24 overflows.
  const std::uint32_t length = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) |
                               (static_cast<std::uint32_t>(prefix[3]) << 24);
  // Rejects an oversized length before allocating the payload.
  if (length > MAX_FRAME_LEN) co_return;
  // The payload is read in full and then ignored; the answer never depends on it.
  std::vector<char> payload(length);
  co_await asio::async_read(pipe, asio::buffer(payload),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const std::array<char, 4> out = length_prefix(response.size());
  co_await asio::async_write(pipe, asio::buffer(out),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await asio::async_write(pipe, asio::buffer(response),
                             asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<Error> serve_echo(std::string pipe_name, std::string response) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Security attributes are built once and reused for every instance.
  auto security = ipc::make_pipe_security();
  if (!security) co_return std::move(security).error();
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), security->get(), FALSE};
  bool first = true;
  for (;;) {
    auto instance = ipc::open_pipe_instance(ex, pipe_name, attributes, first);
    if (!instance) {
      // Only a failure on the first instance ends the server; later failures retry with a new
      // instance.
      if (first) co_return std::move(instance).error();
      continue;
    }
    first = false;
    asio::windows::stream_handle pipe = std::move(instance).value();
    // When await_client's result tests true, this instance is dropped and the next one opened.
    if (co_await ipc::await_client(pipe)) continue;
    asio::co_spawn(
        ex,
        [p = std::move(pipe), &response]() mutable -> asio::awaitable<void> {
          co_await echo_one(std::move(p), response);
        },
        asio::detached);
  }
}

}  // namespace kest::bench
