// Clients that go away at every byte of an exchange, against the pipe server with the real
// request handling: no connection may hang, each leaves at most its one specified log line,
// and the server keeps serving.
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

#include "client/helper_client.hpp"
#include "ipc/frame.hpp"
#include "ipc/pipe_server.hpp"
#include "ops/recent_log.hpp"
#include "pipe_test_support.hpp"
#include "rpc/operations.hpp"
#include "runtime/blocking_pool.hpp"
#include "win/os_error.hpp"

namespace {

using pipe_test::write_all;

const std::string kDigest(64, 'a');

std::string frame(const std::string& payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)} +
         payload;
}

// Serves one connection with `serve`, then counts it as finished.
template <class Serve>
asio::awaitable<void> serve_counted(asio::windows::stream_handle pipe, Serve serve,
                                    std::shared_ptr<std::atomic<int>> finished) {
  co_await serve(std::move(pipe));
  ++*finished;
}

// True when `line` is the log line of a write that failed with a system error.
bool is_write_failure_line(const std::string& line) {
  const std::string head = "IPC connection error: ";
  if (line.rfind(head, 0) != 0) return false;
  const auto open = line.rfind(" (os error ");
  if (open == std::string::npos) return false;
  const DWORD code = std::stoul(line.substr(open + 11));
  return line.substr(head.size()) == kest::win::os_error_text(code);
}

class FaultDisconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kest::ops::recent_log().clear();
    ops_.authenticate = [](const kest::rpc::HelperRequest&) { return true; };
    ops_.expected_core_digest = kDigest;
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    guard_.reset();
    io_.stop();
    for (auto& t : runners_) t.join();
  }

  // Starts serve_pipe on a fresh name, serving each connection with `serve`.
  template <class Serve>
  void start(Serve serve) {
    name_ = pipe_test::unique_pipe_name("fault");
    auto result = std::make_shared<std::promise<void>>();
    returned_ = result->get_future();
    auto finished = finished_;
    asio::co_spawn(io_,
                   kest::ipc::serve_pipe(name_,
                                         [serve, finished](asio::windows::stream_handle pipe) {
                                           return serve_counted(std::move(pipe), serve, finished);
                                         }),
                   [result](std::exception_ptr, kest::Error) { result->set_value(); });
  }

  // The real request handling: handle_connection over handle_message and the dispatcher.
  void start_real() {
    kest::rpc::DispatchContext ctx{ops_, pool_};
    start([ctx](asio::windows::stream_handle pipe) {
      return kest::ipc::handle_connection(std::move(pipe), ctx);
    });
  }

  // Opens a client end, retrying (bounded) while the server is between instances.
  kest::win::UniqueHandle connect() {
    for (int tries = 0; tries < 2000; ++tries) {
      auto h = pipe_test::open_client(name_);
      if (h.valid()) return h;
      if (!::WaitNamedPipeW(pipe_test::wide(name_).c_str(), 100)) ::Sleep(1);
    }
    ADD_FAILURE() << "the pipe could not be opened";
    return {};
  }

  // Waits (at most 20 s) until `n` connections have finished; false if they did not.
  bool wait_finished(int n) {
    for (int i = 0; i < 20000 && *finished_ < n; ++i) ::Sleep(1);
    return *finished_ >= n;
  }

  // The bytes of a signed ping; the dispatcher here accepts any signature.
  static std::string ping_frame(const std::string& id) {
    const std::vector<std::uint8_t> key(32, 7);
    return frame(kest::client::signed_request(key, id, "helper.ping", "", 1700000000));
  }

  // One whole exchange; the response payload.
  std::string full_exchange(const std::string& request) {
    auto h = connect();
    EXPECT_TRUE(write_all(h.get(), request));
    const auto got = pipe_test::read_to_end(h.get());
    EXPECT_TRUE(got.closed);
    return got.bytes.size() >= 4 ? got.bytes.substr(4) : std::string();
  }

  kest::rpc::Operations ops_;
  kest::runtime::BlockingPool pool_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> runners_;
  std::string name_;
  std::future<void> returned_;
  std::shared_ptr<std::atomic<int>> finished_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(FaultDisconnectTest, ClientLeavingAtEveryByteOfTheRequest) {
  start_real();
  const std::string request = ping_frame("7");
  const std::string expected_response =
      "{\"version\":1,\"id\":\"7\",\"ok\":true,\"data\":\"" + kDigest + "\",\"error\":null}";
  for (std::size_t cut = 0; cut <= request.size(); ++cut) {
    SCOPED_TRACE("request cut after " + std::to_string(cut) + " bytes");
    kest::ops::recent_log().clear();
    {
      auto h = connect();
      ASSERT_TRUE(h.valid());
      ASSERT_TRUE(write_all(h.get(), request.substr(0, cut)));
    }
    ASSERT_TRUE(wait_finished(static_cast<int>(cut) + 1)) << "a connection hangs";
    const auto lines = kest::ops::recent_logs();
    if (cut < 4) {
      EXPECT_TRUE(lines.empty()) << lines.front();  // gone before a whole prefix: quiet
    } else if (cut < request.size()) {
      EXPECT_EQ(lines, std::vector<std::string>{"IPC connection error: early eof"});
    } else {
      // The whole request arrived; the response may or may not have been written before the
      // client left. If not, the failed write is the one line.
      ASSERT_LE(lines.size(), 1u);
      if (!lines.empty()) {
        EXPECT_TRUE(is_write_failure_line(lines[0])) << lines[0];
      }
    }
  }
  EXPECT_EQ(full_exchange(request), expected_response) << "the server must keep serving";
  EXPECT_EQ(returned_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST_F(FaultDisconnectTest, ClientLeavingAtEveryByteOfTheResponse) {
  start_real();
  const std::string request = ping_frame("8");
  const std::string response = frame(full_exchange(request));
  ASSERT_GT(response.size(), 4u + kDigest.size());
  int connections = 1;
  for (std::size_t cut = 0; cut <= response.size(); ++cut) {
    SCOPED_TRACE("response cut after " + std::to_string(cut) + " bytes");
    kest::ops::recent_log().clear();
    {
      auto h = connect();
      ASSERT_TRUE(h.valid());
      ASSERT_TRUE(write_all(h.get(), request));
      std::string got(cut, '\0');
      std::size_t have = 0;
      while (have < cut) {
        DWORD n = 0;
        ASSERT_TRUE(
            ::ReadFile(h.get(), got.data() + have, static_cast<DWORD>(cut - have), &n, nullptr));
        ASSERT_GT(n, 0u);
        have += n;
      }
      EXPECT_EQ(got, response.substr(0, cut));
    }
    ++connections;
    ASSERT_TRUE(wait_finished(connections)) << "a connection hangs";
    const auto lines = kest::ops::recent_logs();
    ASSERT_LE(lines.size(), 1u);
    if (!lines.empty()) {
      EXPECT_TRUE(is_write_failure_line(lines[0])) << lines[0];
    }
  }
  EXPECT_EQ(frame(full_exchange(request)), response);
  EXPECT_EQ(returned_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST_F(FaultDisconnectTest, ClientLeavingInsideAResponseLargerThanThePipeBuffer) {
  // 300,000 bytes do not fit the 64 KiB pipe buffer, so a client that leaves early really
  // interrupts the server's write instead of leaving a buffered response behind.
  const std::string big(300000, 'r');
  start([big](asio::windows::stream_handle pipe) {
    return kest::ipc::handle_connection(
        std::move(pipe), [big](std::string) -> asio::awaitable<std::string> { co_return big; });
  });
  const std::size_t cuts[] = {0, 1, 3, 4, 5, 65535, 65536, 65540, 131072, 200001, 299999, 300003};
  int connections = 0;
  int write_failures = 0;
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE("response cut after " + std::to_string(cut) + " bytes");
    kest::ops::recent_log().clear();
    {
      auto h = connect();
      ASSERT_TRUE(h.valid());
      ASSERT_TRUE(write_all(h.get(), frame("q")));
      std::vector<char> sink(cut);
      std::size_t have = 0;
      while (have < cut) {
        DWORD n = 0;
        ASSERT_TRUE(
            ::ReadFile(h.get(), sink.data() + have, static_cast<DWORD>(cut - have), &n, nullptr));
        have += n;
      }
    }
    ++connections;
    ASSERT_TRUE(wait_finished(connections)) << "a connection hangs";
    const auto lines = kest::ops::recent_logs();
    ASSERT_LE(lines.size(), 1u);
    if (!lines.empty()) {
      EXPECT_TRUE(is_write_failure_line(lines[0])) << lines[0];
      ++write_failures;
    }
  }
  // Leaving with more than a pipe buffer still unread must break the write.
  EXPECT_GE(write_failures, 1);
  EXPECT_EQ(full_exchange(frame("q")).size(), big.size());
  EXPECT_EQ(returned_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

}  // namespace
