#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/limits.hpp"
#include "common/result.hpp"
#include "common/utf.hpp"
#include "ipc/io_error.hpp"
#include "ops/recent_log.hpp"
#include "rpc/handle_message.hpp"
#include "rpc/operations.hpp"

namespace kest::ipc {

// The largest payload a frame may carry, in either direction (shared with the dispatcher).
using kest::MAX_FRAME_LEN;

// What read_frame gives: the payload text, nothing when the stream ended before a complete
// length prefix, or an error whose description is the line's {error} text.
using FrameRead = Result<std::optional<std::string>, Error>;

namespace detail {

inline Error frame_too_large(std::uint64_t length) {
  return Error{"frame too large: " + std::to_string(length)};
}

// Reads until `size` bytes are stored at `data`. Gives no error when they are, asio::error::eof
// when the stream ended first (a departed pipe client included), otherwise the I/O error.
template <class Stream>
asio::awaitable<std::error_code> read_exact(Stream& stream, char* data, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    std::error_code ec;
    const std::size_t n = co_await stream.async_read_some(
        asio::buffer(data + got, size - got), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return is_end_of_stream(ec) ? std::error_code(asio::error::eof) : ec;
    if (n == 0) co_return std::error_code(asio::error::eof);
    got += n;
  }
  co_return std::error_code{};
}

// Writes every byte; fails with the I/O error's text, or "write zero" when a write takes nothing.
template <class Stream>
asio::awaitable<std::optional<Error>> write_all(Stream& stream, const char* data,
                                                std::size_t size) {
  std::size_t sent = 0;
  while (sent < size) {
    std::error_code ec;
    const std::size_t n = co_await stream.async_write_some(
        asio::buffer(data + sent, size - sent), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error{io_error_text(ec), ec.value(), true};
    if (n == 0) co_return Error{"write zero"};
    sent += n;
  }
  co_return std::nullopt;
}

}  // namespace detail

// Reads one frame: a 4-byte little-endian length (at most MAX_FRAME_LEN, checked before any
// buffer is reserved) and that many bytes of UTF-8; reads nothing beyond the frame.
template <class Stream>
asio::awaitable<FrameRead> read_frame(Stream& stream) {
  std::array<char, 4> prefix{};
  if (const auto ec = co_await detail::read_exact(stream, prefix.data(), prefix.size())) {
    if (ec == asio::error::eof) co_return FrameRead(std::nullopt);
    co_return FrameRead::failure(Error{io_error_text(ec), ec.value(), true});
  }
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(prefix[i])) << (8 * i);
  }
  if (length > MAX_FRAME_LEN) co_return FrameRead::failure(detail::frame_too_large(length));

  std::string payload(length, '\0');
  if (const auto ec = co_await detail::read_exact(stream, payload.data(), payload.size())) {
    if (ec == asio::error::eof) co_return FrameRead::failure(Error{"early eof"});
    co_return FrameRead::failure(Error{io_error_text(ec), ec.value(), true});
  }
  if (const auto bad = validate_utf8(payload)) co_return FrameRead::failure(Error{bad->message()});
  co_return FrameRead(std::optional<std::string>(std::move(payload)));
}

// Writes one frame (length prefix, then payload: two writes); a payload above MAX_FRAME_LEN
// fails before anything is written. Nothing on success.
template <class Stream>
asio::awaitable<std::optional<Error>> write_frame(Stream& stream, std::string_view payload) {
  if (payload.size() > MAX_FRAME_LEN) co_return detail::frame_too_large(payload.size());
  const auto length = static_cast<std::uint32_t>(payload.size());
  const std::array<char, 4> prefix{
      static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
      static_cast<char>((length >> 16) & 0xFF), static_cast<char>((length >> 24) & 0xFF)};
  if (auto failed = co_await detail::write_all(stream, prefix.data(), prefix.size())) {
    co_return failed;
  }
  co_return co_await detail::write_all(stream, payload.data(), payload.size());
}

// Serves one exchange on a connection it owns: reads one frame, awaits `handler(text)` for the
// response bytes, writes them as one frame and closes; an error becomes one RecentLog line
// "IPC connection error: {error}". The connection is released on every path, also when the
// task is destroyed while suspended; an exception from the handler ends it quietly.
template <class Stream, class Handler>
requires std::invocable<Handler&, std::string> asio::awaitable<void> handle_connection(
    Stream stream, Handler handler) {
  try {
    std::optional<Error> failure;
    FrameRead frame = co_await read_frame(stream);
    if (!frame) {
      failure = std::move(frame).error();
    } else if (frame->has_value()) {
      const std::string response = co_await handler(std::move(**frame));
      failure = co_await write_frame(stream, response);
    }
    if (failure) ops::push_log("IPC connection error: " + failure->description);
  } catch (...) {
    // The task ended abnormally (the dispatcher threw, or memory ran out): the connection is
    // released without a response and without a log line, and nothing leaves this task.
  }
}

// Serves one exchange with the request protocol: the frame's text goes to handle_message.
template <class Stream>
asio::awaitable<void> handle_connection(Stream stream, rpc::DispatchContext ctx) {
  return handle_connection(std::move(stream), [ctx](std::string text) {
    return rpc::handle_message(std::move(text), ctx);
  });
}

}  // namespace kest::ipc
