// The connection handler over real named-pipe instances created with the server's parameters:
// a departed client must read as end of stream, and a closed instance must still deliver a
// response written in full.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "../native/frame_cases.hpp"
#include "ipc/frame.hpp"
#include "ipc/pipe_instance.hpp"
#include "ops/recent_log.hpp"
#include "pipe_test_support.hpp"
#include "win/os_error.hpp"

namespace {

using namespace frame_cases;
using pipe_test::open_client;
using pipe_test::read_to_end;
using pipe_test::Received;
using pipe_test::write_all;

// Runs an io_context on its own thread; the work guard keeps run() from returning while no work is
// queued, and TearDown releases it before stopping and joining.
class PipeFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest::ops::recent_log().clear();
    auto security = kest::ipc::make_pipe_security();
    ASSERT_TRUE(security) << security.error().description;
    security_ = std::move(security).value();
    // attributes_ points into security_, so security_ must outlive every instance created with
    // these attributes.
    attributes_ = {sizeof(SECURITY_ATTRIBUTES), security_.get(), FALSE};
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    io_.stop();
    runner_.join();
  }

  // Creates a waiting instance and, once a client is connected, serves it with the handler.
  template <class Handler>
  std::future<void> serve_instance(const std::string& name, bool first, Handler handler) {
    // `first` is true only for the first instance created under a given name.
    auto instance = kest::ipc::open_pipe_instance(io_.get_executor(), name, attributes_, first);
    EXPECT_TRUE(instance) << instance.error().description;
    // The promise is shared with the completion handler, which sets it whether the coroutine
    // returned or threw, so the test can block until the server side has finished.
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    asio::co_spawn(
        io_,
        [pipe = std::move(instance).value(),
         handler = std::move(handler)]() mutable -> asio::awaitable<void> {
          // A failed connect is recorded as a test failure, and the future is still completed.
          if (const auto ec = co_await kest::ipc::await_client(pipe)) {
            ADD_FAILURE() << "connect failed: " << ec.value();
            co_return;
          }
          co_await kest::ipc::handle_connection(std::move(pipe), std::move(handler));
        },
        [done](std::exception_ptr) { done->set_value(); });
    return ended;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread runner_;
  kest::ipc::PipeSecurity security_;
  SECURITY_ATTRIBUTES attributes_{};
};

TEST_F(PipeFrameTest, ServesOrRefusesEachKindOfInput) {
  for (const auto& c : exchange_cases()) {
    SCOPED_TRACE(c.name);
    kest::ops::recent_log().clear();
    const std::string name = pipe_test::unique_pipe_name("frame");
    auto rec = std::make_shared<Recorder>();
    auto ended = serve_instance(name, true, recording_handler(rec));
    auto client = open_client(name);
    ASSERT_TRUE(client.valid()) << ::GetLastError();
    ASSERT_TRUE(write_all(client.get(), c.sent));
    Received got;
    if (c.close_after_send) {
      client.reset();  // a pipe client cannot half-close: it goes away entirely
    } else {
      got = read_to_end(client.get());
      EXPECT_TRUE(got.closed) << "the server closes the instance after one exchange";
    }
    // Waiting here ensures the handler and any logging on the io thread have finished before the
    // results are inspected.
    ended.get();

    // The recorder is written from the io thread, so it is read under its mutex.
    std::lock_guard lock(rec->mutex);
    if (c.text) {
      ASSERT_EQ(rec->texts.size(), 1u);
      EXPECT_TRUE(rec->texts[0] == *c.text) << "handler received other bytes";
      // The recording handler answers with "got N", where N is the byte count of the received
      // text.
      EXPECT_EQ(got.bytes, frame("got " + std::to_string(c.text->size())));
    } else {
      EXPECT_TRUE(rec->texts.empty());
      // When the client departed, got stays default-constructed, so its bytes are empty as well.
      EXPECT_EQ(got.bytes, "");
    }
    const auto lines = kest::ops::recent_logs();
    if (c.error) {
      EXPECT_EQ(lines, std::vector<std::string>{"IPC connection error: " + *c.error});
    } else {
      // front() is evaluated only when the expectation fails, which is exactly when lines is
      // non-empty.
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
}

TEST_F(PipeFrameTest, WriteToDepartedClientLogsTheSystemTextOfTheError) {
  const std::string name = pipe_test::unique_pipe_name("gone");
  std::atomic<bool> client_gone{false};
  // The handler withholds its answer until the client has gone, so the server's write meets a
  // departed client.
  auto ended = serve_instance(name, true, [&](std::string) -> asio::awaitable<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls on a 5 ms timer instead of blocking, so the io thread stays free.
    while (!client_gone) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return std::string("late answer");
  });
  auto client = open_client(name);
  ASSERT_TRUE(client.valid());
  ASSERT_TRUE(write_all(client.get(), frame("{}")));
  client.reset();
  // Set only after reset, so the client handle is already closed when the handler resumes.
  client_gone = true;
  ended.get();
  const auto lines = kest::ops::recent_logs();
  ASSERT_EQ(lines.size(), 1u);
  const std::string head = "IPC connection error: ";
  ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  const std::string text = lines[0].substr(head.size());
  const auto open = text.rfind(" (os error ");
  ASSERT_NE(open, std::string::npos) << text;
  // 11 is the length of " (os error "; stoul stops at the closing parenthesis.
  const DWORD code = std::stoul(text.substr(open + 11));
  // Whatever code the system reports, the whole text must be exactly its os_error_text form.
  EXPECT_EQ(text, kest::win::os_error_text(code));
}

TEST_F(PipeFrameTest, SixtyFourInstancesAreAnsweredIndependently) {
  constexpr int kClients = 64;
  const std::string name = pipe_test::unique_pipe_name("many");
  std::vector<std::future<void>> ended;
  // All 64 instances share one name, and only the first is created with `first` set.
  for (int i = 0; i < kClients; ++i) {
    ended.push_back(serve_instance(
        name, i == 0,
        [](std::string text) -> asio::awaitable<std::string> { co_return "echo " + text; }));
  }
  std::vector<kest::win::UniqueHandle> clients;
  // Every client connects before any of them writes, so all 64 instances must be waiting at the
  // same time.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(open_client(name));
    ASSERT_TRUE(clients.back().valid()) << "client " << i << ": " << ::GetLastError();
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(write_all(clients[i].get(), frame("request " + std::to_string(i))));
  }
  // Each client must get back its own request echoed, so replies never cross instances.
  for (int i = 0; i < kClients; ++i) {
    const Received got = read_to_end(clients[i].get());
    EXPECT_EQ(got.bytes, frame("echo request " + std::to_string(i)));
    EXPECT_TRUE(got.closed);
  }
  for (auto& e : ended) e.get();
  // A clean exchange on every instance logs nothing.
  EXPECT_TRUE(kest::ops::recent_logs().empty());
}

}  // namespace
