// The frame codec and the connection handler over a native stream pair: the server end runs
// handle_connection on an io_context thread, the test drives the client end with blocking I/O.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#ifdef _WIN32
#include <asio/ip/tcp.hpp>
#else
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#endif

#include "frame_cases.hpp"
#include "ipc/frame.hpp"
#include "ipc/io_error.hpp"
#include "ops/recent_log.hpp"

namespace {

using kest::ipc::MAX_FRAME_LEN;
using namespace frame_cases;

#ifdef _WIN32
using Socket = asio::ip::tcp::socket;

// A connected loopback pair (Windows has no socketpair).
std::pair<Socket, Socket> stream_pair(asio::io_context& io, asio::io_context* client_io = nullptr) {
  // Binding to port 0 lets the system pick a free loopback port. The synchronous connect can
  // complete before accept is called because the listener queues the connection.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  // The client may run on a separate context so that it can outlive the server's context.
  Socket client(client_io ? *client_io : io);
  client.connect(acceptor.local_endpoint());
  Socket server(io);
  acceptor.accept(server);
  return {std::move(server), std::move(client)};
}
#else
using Socket = asio::local::stream_protocol::socket;

// connect_pair yields an already connected local stream pair, with no listener needed.
std::pair<Socket, Socket> stream_pair(asio::io_context& io, asio::io_context* client_io = nullptr) {
  Socket server(io), client(client_io ? *client_io : io);
  asio::local::connect_pair(server, client);
  return {std::move(server), std::move(client)};
}
#endif

// What the client end received until the server closed it.
struct Received {
  std::string bytes;
  bool closed = false;  // the stream ended (end of stream or reset), no other error
};

// Reads until any error occurs. Bytes returned by each call are appended before the error is
// checked. Only end of stream, reset or abort count as a close, so any other error leaves closed
// false and fails the tests that expect a close.
Received read_to_end(Socket& s) {
  Received r;
  char buf[65536];
  for (;;) {
    std::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    r.bytes.append(buf, n);
    if (ec) {
      r.closed = ec == asio::error::eof || ec == asio::error::connection_reset ||
                 ec == asio::error::connection_aborted;
      return r;
    }
  }
}

// Each test gets a fresh io_context run on a background thread. The work guard keeps run() from
// returning while no task is queued yet, because connections are spawned only after SetUp.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so that each test sees only the log lines its own connections produce.
    kest::ops::recent_log().clear();
    io_ = std::make_unique<asio::io_context>();
    guard_.emplace(io_->get_executor());
    runner_ = std::thread([io = io_.get()] { io->run(); });
  }
  void TearDown() override { stop(); }

  // The joinable check makes a second call do nothing, since TearDown calls stop again after tests
  // that already stopped. Releasing the guard first lets run() return, and stop() ends it even
  // while tasks are still suspended.
  void stop() {
    if (!runner_.joinable()) return;
    guard_.reset();
    io_->stop();
    runner_.join();
  }

  // Starts handle_connection on the server end; the future is ready when its task has ended.
  template <class Handler>
  std::future<void> serve(Socket server, Handler handler) {
    // The promise is shared with the completion handler. That handler ignores the exception, so
    // the future becomes ready whether the task returned or threw.
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    asio::co_spawn(*io_, kest::ipc::handle_connection(std::move(server), std::move(handler)),
                   [done](std::exception_ptr) { done->set_value(); });
    return ended;
  }

  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread runner_;
};

// Each case runs on a fresh connection. The client ends its sending side only for cases that need
// the server to see end of stream; otherwise, inputs such as "half a prefix" would leave the
// server waiting and read_to_end blocked. Waiting on ended before inspecting the recorder and log
// ensures both reflect the finished task.
TEST_F(FrameTest, ServesOrRefusesEachKindOfInput) {
  const auto cases = frame_cases::exchange_cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kest::ops::recent_log().clear();
    auto rec = std::make_shared<Recorder>();
    auto [server, client] = stream_pair(*io_);
    auto ended = serve(std::move(server), recording_handler(rec));
    asio::write(client, asio::buffer(c.sent));
    if (c.close_after_send) client.shutdown(Socket::shutdown_send);

    const Received got = read_to_end(client);
    EXPECT_TRUE(got.closed) << "the server closes the connection after one exchange";
    ended.get();

    std::lock_guard lock(rec->mutex);
    // Even for two frames sent back to back, exactly one text is handled before the connection
    // closes, and the answer arrives framed.
    if (c.text) {
      ASSERT_EQ(rec->texts.size(), 1u);
      EXPECT_TRUE(rec->texts[0] == *c.text) << "handler received other bytes";
      EXPECT_EQ(got.bytes, frame("got " + std::to_string(c.text->size())));
    } else {
      EXPECT_TRUE(rec->texts.empty());
      EXPECT_EQ(got.bytes, "") << "no response after an error or an early end";
    }
    // Ending inside the prefix logs nothing, while ending inside the payload logs "early eof".
    // Each error case produces exactly one line.
    const auto lines = kest::ops::recent_logs();
    if (c.error) {
      EXPECT_EQ(lines, std::vector<std::string>{"IPC connection error: " + *c.error});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

// The limit also applies to responses: MAX_FRAME_LEN + 1 = 1048577 bytes is refused with the same
// message used for incoming frames, and nothing is written.
TEST_F(FrameTest, OversizedResponseIsNotWrittenAndIsLogged) {
  auto [server, client] = stream_pair(*io_);
  auto ended = serve(std::move(server), [](std::string) -> asio::awaitable<std::string> {
    co_return std::string(MAX_FRAME_LEN + 1, 'r');
  });
  asio::write(client, asio::buffer(frame("{}")));
  const Received got = read_to_end(client);
  ended.get();
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  EXPECT_EQ(kest::ops::recent_logs(),
            std::vector<std::string>{"IPC connection error: frame too large: 1048577"});
}

// The limit is inclusive: a response of exactly MAX_FRAME_LEN bytes is written in full. big is
// captured by reference, which holds because ended.get() is called before big goes out of scope.
TEST_F(FrameTest, ResponseOfExactlyTheLimitIsWritten) {
  auto [server, client] = stream_pair(*io_);
  const std::string big(MAX_FRAME_LEN, 'r');
  auto ended = serve(std::move(server),
                     [&big](std::string) -> asio::awaitable<std::string> { co_return big; });
  asio::write(client, asio::buffer(frame("{}")));
  const Received got = read_to_end(client);
  ended.get();
  EXPECT_TRUE(got.bytes == frame(big));
  EXPECT_TRUE(kest::ops::recent_logs().empty());
}

// The handler waits in 5 ms steps until the client has closed, so its answer is written to a
// departed peer.
TEST_F(FrameTest, WriteToDepartedClientLogsTheIoErrorText) {
  auto [server, client] = stream_pair(*io_);
  std::atomic<bool> client_gone{false};
  auto ended = serve(std::move(server), [&](std::string) -> asio::awaitable<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!client_gone) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return std::string("late answer");
  });
  asio::write(client, asio::buffer(frame("{}")));
  // The client is closed before the flag is set, so the handler cannot answer while the client end
  // is still open.
  client.close();
  client_gone = true;
  ended.get();

  const auto lines = kest::ops::recent_logs();
  ASSERT_EQ(lines.size(), 1u);
  const std::string head = "IPC connection error: ";
  ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  const std::string text = lines[0].substr(head.size());
  // "{system message} (os error {code})", with the code of the failed write.
  const auto open = text.rfind(" (os error ");
  ASSERT_NE(open, std::string::npos) << text;
  ASSERT_GT(open, 0u) << "the system message comes first";
  EXPECT_EQ(text.back(), ')');
#ifndef _WIN32
  // On POSIX the failed write reports EPIPE, so the whole line can be checked exactly.
  EXPECT_EQ(text, std::string(std::strerror(EPIPE)) + " (os error " + std::to_string(EPIPE) + ")");
#endif
}

// A handler that throws makes the server close the connection without writing or logging anything.
// The unreachable co_return is what makes the lambda a coroutine.
TEST_F(FrameTest, ThrowingHandlerReleasesConnectionSilently) {
  auto [server, client] = stream_pair(*io_);
  auto ended = serve(std::move(server), [](std::string) -> asio::awaitable<std::string> {
    throw std::runtime_error("dispatcher failed");
    co_return std::string();
  });
  asio::write(client, asio::buffer(frame("{}")));
  const Received got = read_to_end(client);
  ended.get();
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  EXPECT_TRUE(kest::ops::recent_logs().empty());
}

// The client's own context keeps its socket usable after io_ is destroyed.
TEST_F(FrameTest, ConnectionIsReleasedWhenItsSuspendedTaskIsDestroyed) {
  // The client end lives on a context of its own, which outlives the server's.
  asio::io_context client_io;
  auto [server, client] = stream_pair(*io_, &client_io);
  auto rec = std::make_shared<Recorder>();
  auto ended = serve(std::move(server), recording_handler(rec));
  // Prefix 10 with only 3 payload bytes leaves the task suspended while reading the payload.
  asio::write(client, asio::buffer(prefix(10) + "abc"));  // the task waits inside the payload
  stop();
  // Destroying the context destroys the suspended task and closes the server end, which the client
  // then sees as end of stream.
  io_.reset();  // destroys the suspended task, and the server end it owns
  const Received got = read_to_end(client);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, "");
  EXPECT_TRUE(rec->texts.empty());
}

// One runtime thread serves 64 connections while a silent client and a half-sent frame keep
// theirs open: a waiting connection holds no thread, and each answer belongs to its own request.
TEST_F(FrameTest, ManyConnectionsOnOneThreadAreServedIndependently) {
  // The silent and partial connections are opened first and stay pending while the 64 others are
  // served on the same single thread.
  auto rec = std::make_shared<Recorder>();
  auto [silent_server, silent_client] = stream_pair(*io_);
  auto silent_ended = serve(std::move(silent_server), recording_handler(rec));
  auto [partial_server, partial_client] = stream_pair(*io_);
  auto partial_ended = serve(std::move(partial_server), recording_handler(rec));
  // Prefix 1000 followed by only 7 bytes leaves that task waiting inside the payload.
  asio::write(partial_client, asio::buffer(prefix(1000) + "partial"));

  constexpr int kClients = 64;
  std::vector<Socket> clients;
  std::vector<std::future<void>> ended;
  for (int i = 0; i < kClients; ++i) {
    auto [server, client] = stream_pair(*io_);
    ended.push_back(serve(std::move(server), [](std::string text) -> asio::awaitable<std::string> {
      co_return "echo " + text;
    }));
    clients.push_back(std::move(client));
  }
  // Every request is written before any reply is read, so the connections are in flight together.
  // Each reply must still carry its own index.
  for (int i = 0; i < kClients; ++i) {
    asio::write(clients[i], asio::buffer(frame("request " + std::to_string(i))));
  }
  for (int i = 0; i < kClients; ++i) {
    const Received got = read_to_end(clients[i]);
    EXPECT_EQ(got.bytes, frame("echo request " + std::to_string(i)));
    ended[i].get();
  }
  // No line is logged while the pending connections are still open.
  EXPECT_TRUE(kest::ops::recent_logs().empty());

  // Closing the silent client, which sent nothing, is silent; closing the partial client gives the
  // single "early eof" line.
  silent_client.close();
  partial_client.close();
  silent_ended.get();
  partial_ended.get();
  EXPECT_EQ(kest::ops::recent_logs(), std::vector<std::string>{"IPC connection error: early eof"});
  EXPECT_TRUE(rec->texts.empty());
}

// The text is the system message followed by " (os error N)", with N the decimal error value.
TEST(IoErrorText, HasTheSystemMessageAndTheDecimalCode) {
  const std::error_code ec(asio::error::connection_reset);
  const std::string text = kest::ipc::io_error_text(ec);
  const std::string tail = " (os error " + std::to_string(ec.value()) + ")";
  ASSERT_GT(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_NE(text[0], ' ');
}

// Only a clean end of stream counts; a reset or a cancelled operation does not.
TEST(EndOfStream, EofCountsButOtherErrorsDoNot) {
  EXPECT_TRUE(kest::ipc::is_end_of_stream(asio::error::eof));
  EXPECT_FALSE(kest::ipc::is_end_of_stream(asio::error::connection_reset));
  EXPECT_FALSE(kest::ipc::is_end_of_stream(asio::error::operation_aborted));
}

}  // namespace
