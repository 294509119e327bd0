// The pipe server on unique pipe names, reached through the client library.
#include <gtest/gtest.h>

#include <aclapi.h>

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

#include "client/pipe_client.hpp"
#include "ipc/frame.hpp"
#include "ipc/pipe_instance.hpp"
#include "ipc/pipe_server.hpp"
#include "ops/recent_log.hpp"
#include "pipe_test_support.hpp"
#include "win/os_error.hpp"

namespace {

using kest::client::ClientErrorKind;
using kest::client::PipeOptions;

// Answers "echo {text}"; the text "hold" is answered only once `release` is set.
struct EchoServer {
  // Polled every 5 ms by a "hold" request and set from the test thread; the handlers run on the
  // fixture's runner threads, so it must be atomic.
  std::atomic<bool> release{false};
  // Incremented as soon as a frame reaches the handler, before any hold wait, so the test can see
  // that a held request has arrived while it is still unanswered.
  std::atomic<int> frames{0};

  // Wraps handle_connection with a handler lambda that captures this, so every frame updates this
  // object's counters and reads its release flag.
  kest::ipc::ConnectionTask task() {
    return [this](asio::windows::stream_handle pipe) {
      return kest::ipc::handle_connection(
          std::move(pipe), [this](std::string text) -> asio::awaitable<std::string> {
            ++frames;
            if (text == "hold") {
              // The hold waits on an asio timer instead of sleeping, so the runner thread stays
              // free to accept and serve other connections while this one is held.
              asio::steady_timer timer(co_await asio::this_coro::executor);
              // Each 5 ms expiry rechecks the flag, so a hold ends at most about one timer period
              // after release is set.
              while (!release) {
                timer.expires_after(std::chrono::milliseconds(5));
                co_await timer.async_wait(asio::use_awaitable);
              }
            }
            // The reply is "echo " followed by the received text, e.g. "request 0" becomes "echo
            // request 0".
            co_return "echo " + text;
          });
    };
  }
};

// Runs one io_context on two threads and spawns serve_pipe on it; a work guard keeps run() from
// returning before any server has been spawned.
class PipeServerTest : public ::testing::Test {
 protected:
  // The log is cleared first so each test's final recent_logs() check sees only its own entries.
  void SetUp() override {
    kest::ops::recent_log().clear();
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
  }
  // Dropping the guard alone would leave run() blocked on the server's pending accept, so stop()
  // is needed before the threads can be joined.
  void TearDown() override {
    guard_.reset();
    io_.stop();
    for (auto& t : runners_) t.join();
  }

  // Starts serve_pipe; the future gets the error it returns, if it ever returns.
  std::future<kest::Error> start(const std::string& name, kest::ipc::ConnectionTask task) {
    // The promise is shared with the completion handler, which can run on a runner thread after
    // this function has returned.
    auto result = std::make_shared<std::promise<kest::Error>>();
    auto returned = result->get_future();
    asio::co_spawn(io_, kest::ipc::serve_pipe(name, std::move(task)),
                   [result](std::exception_ptr e, kest::Error error) {
                     // If serve_pipe throws, the error keeps its default fields and gets the
                     // description "exception", so tests that check has_code report it rather than
                     // hang.
                     if (e) error.description = "exception";
                     result->set_value(std::move(error));
                   });
    return returned;
  }

  // Waits until the server's first instance exists, so clients do not find the pipe absent.
  static void wait_for_pipe(const std::string& name) {
    // Bounded to about 60000 one-millisecond retries; only ERROR_FILE_NOT_FOUND means no instance
    // exists yet, and any other outcome (success or a busy timeout) shows the name is there.
    for (int i = 0; i < 60000; ++i) {
      if (::WaitNamedPipeW(pipe_test::wide(name).c_str(), NMPWAIT_USE_DEFAULT_WAIT) ||
          ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        return;
      }
      ::Sleep(1);
    }
    // FAIL only returns from this helper; the calling test continues, and its later assertions
    // then fail.
    FAIL() << "the pipe never appeared";
  }

  // Only the pipe name is set; every other client option keeps its default.
  static PipeOptions options(const std::string& name) {
    PipeOptions o;
    o.pipe_name = name;
    return o;
  }

  asio::io_context io_;
  // Declared after io_, so it is built from an io_context that already exists.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> runners_;
};

// Reads back the descriptor that make_pipe_security builds and checks its protection flag, its
// exact entries and its owner.
TEST(PipeSecurity, GrantsReadAndWriteToSystemAdminsAuthenticatedAndInteractiveOnly) {
  auto security = kest::ipc::make_pipe_security();
  ASSERT_TRUE(security) << security.error().description;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(security->get(), &control, &revision));
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherited entries must be ignored";
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(security->get(), &present, &dacl, &defaulted));
  ASSERT_TRUE(present);
  ASSERT_NE(dacl, nullptr);
  // Exactly four entries: any extra grant fails here, before the loop checks each entry's kind,
  // mask and group.
  ASSERT_EQ(dacl->AceCount, 4);
  const WELL_KNOWN_SID_TYPE expected[] = {WinLocalSystemSid, WinBuiltinAdministratorsSid,
                                          WinAuthenticatedUserSid, WinInteractiveSid};
  for (DWORD i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    void* raw = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &raw));
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // The mask is compared exactly, so any right beyond read and write fails.
    EXPECT_EQ(ace->Mask, static_cast<ACCESS_MASK>(GENERIC_READ | GENERIC_WRITE));
    // SidStart is where the SID stored inside an access-allowed entry begins, so its address is
    // the SID.
    EXPECT_TRUE(::IsWellKnownSid(&ace->SidStart, expected[i]));
  }
  PSID owner = nullptr;
  BOOL owner_defaulted = FALSE;
  ASSERT_TRUE(::GetSecurityDescriptorOwner(security->get(), &owner, &owner_defaulted));
  EXPECT_EQ(owner, nullptr) << "no owner is given";
}

// serve_pipe must end and return the error when its first instance cannot be created, instead of
// retrying.
TEST_F(PipeServerTest, FirstInstanceFailureIsReturned) {
  // A name held by a pipe of at most one instance: the next creation fails with ERROR_PIPE_BUSY.
  const std::string taken = pipe_test::unique_pipe_name("taken");
  // One instance at most, kept open for the whole test, so every later creation under this name is
  // refused.
  kest::win::UniqueHandle squatter(
      ::CreateNamedPipeW(pipe_test::wide(taken).c_str(), PIPE_ACCESS_DUPLEX,
                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(squatter.valid());

  // An empty code means only a nonzero system code is required, not a particular value.
  struct Case {
    const char* name;
    std::string pipe;
    std::optional<long long> code;
  };
  const Case cases[] = {{"name taken", taken, ERROR_PIPE_BUSY},
                        {"no \\\\.\\pipe\\ prefix", "kest-no-prefix-name", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoServer echo;
    auto returned = start(c.pipe, echo.task());
    // Bounded wait: a server that kept retrying would time out here instead of blocking get()
    // forever.
    ASSERT_EQ(returned.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const kest::Error error = returned.get();
    ASSERT_TRUE(error.has_code) << error.description;
    if (c.code) {
      EXPECT_EQ(error.code, *c.code);
    }
    EXPECT_NE(error.code, 0);
    // The description must be exactly the system text for the returned code.
    EXPECT_EQ(error.description, kest::win::os_error_text(static_cast<std::uint32_t>(error.code)));
  }
  // A first-instance failure is reported only through the returned error and adds nothing to the
  // recent log.
  EXPECT_TRUE(kest::ops::recent_logs().empty());
}

TEST_F(PipeServerTest, ServesClientsOneAfterAnotherAndSurvivesAnEmptyConnection) {
  const std::string name = pipe_test::unique_pipe_name("serve");
  EchoServer echo;
  auto returned = start(name, echo.task());
  wait_for_pipe(name);
  for (int i = 0; i < 2; ++i) {
    // Each exchange opens its own connection, so the second one succeeds only if the server
    // created a fresh instance after finishing the first.
    auto answer = kest::client::exchange_frame(options(name), "request " + std::to_string(i));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "echo request " + std::to_string(i));
  }
  {
    // Opens and closes at once; the server moves on to the next instance.
    kest::win::UniqueHandle quick;
    // open_client does not retry; while all instances are busy it fails, and WaitNamedPipeW then
    // waits up to a second for one, for at most 1000 rounds.
    for (int tries = 0; !quick.valid() && tries < 1000; ++tries) {
      quick = pipe_test::open_client(name);
      if (!quick.valid()) ::WaitNamedPipeW(pipe_test::wide(name).c_str(), 1000);
    }
    // Leaving the block closes the handle without sending a frame, so the handler is never called
    // for this connection.
    ASSERT_TRUE(quick.valid());
  }
  auto after = kest::client::exchange_frame(options(name), "after");
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(*after, "echo after");
  // Three frames are the two requests and "after"; the empty connection added none.
  EXPECT_EQ(echo.frames, 3);
  // serve_pipe has not returned, so the empty connection did not end the server.
  EXPECT_EQ(returned.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(kest::ops::recent_logs().empty());
}

TEST_F(PipeServerTest, SixtyFourClientsAtOnceAreAllServed) {
  const std::string name = pipe_test::unique_pipe_name("crowd");
  EchoServer echo;
  auto returned = start(name, echo.task());
  wait_for_pipe(name);
  constexpr int kClients = 64;
  // Each thread writes only its own index in both vectors, so no lock is needed; an unset optional
  // marks a client that failed.
  std::vector<std::optional<std::string>> answers(kClients);
  std::vector<std::string> errors(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      PipeOptions o = options(name);
      // All 64 clients connect at once and may find every instance busy, so the busy wait is
      // raised to 120 seconds.
      o.busy_timeout = std::chrono::seconds(120);
      auto answer = kest::client::exchange_frame(o, "client " + std::to_string(i));
      if (answer)
        answers[i] = *answer;
      else
        errors[i] = answer.error().message;
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    // A failed client leaves nullopt, which never equals a string, and its error message is
    // printed with the failure.
    EXPECT_EQ(answers[i], "echo client " + std::to_string(i)) << errors[i];
  }
  EXPECT_TRUE(kest::ops::recent_logs().empty());
}

TEST_F(PipeServerTest, LongRunningConnectionDoesNotDelayTheNextAccept) {
  const std::string name = pipe_test::unique_pipe_name("slow");
  EchoServer echo;
  auto returned = start(name, echo.task());
  wait_for_pipe(name);
  // The held exchange blocks until release, so it runs on its own thread.
  auto held = std::async(std::launch::async,
                         [&] { return kest::client::exchange_frame(options(name), "hold"); });
  while (echo.frames == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto quick = kest::client::exchange_frame(options(name), "quick");
  ASSERT_TRUE(quick) << quick.error().message;
  EXPECT_EQ(*quick, "echo quick");
  // The held exchange is still pending after "quick" was answered, so another connection served
  // it.
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the first connection is still being served";
  // Release ends the handler's polling loop, which lets the held exchange complete.
  echo.release = true;
  auto first = held.get();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, "echo hold");
}

TEST_F(PipeServerTest, ClientErrorsForAbsentPipeAndForeignServer) {
  // A fresh unique name that no server has created gives pipe_absent.
  auto absent = kest::client::exchange_frame(options(pipe_test::unique_pipe_name("absent")), "x");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, ClientErrorKind::pipe_absent);

  const std::string name = pipe_test::unique_pipe_name("foreign");
  EchoServer echo;
  auto returned = start(name, echo.task());
  wait_for_pipe(name);
  // This test process serves the pipe, so no installed service can be its server.
  const std::vector<std::string> services = {"PlugPlay", "kest-no-such-service"};
  for (const auto& service : services) {
    SCOPED_TRACE(service);
    PipeOptions o = options(name);
    o.expected_service = service;
    auto refused = kest::client::exchange_frame(o, "must not arrive");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ClientErrorKind::server_check_failed);
    // A refused exchange always carries a nonempty message.
    EXPECT_FALSE(refused.error().message.empty());
  }
  // The existing service resolves to a process other than this one, so its refusal comes from the
  // process comparison, not from a failed lookup.
  auto pid = kest::client::service_process_id("PlugPlay");
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_NE(*pid, ::GetCurrentProcessId());

  auto plain = kest::client::exchange_frame(options(name), "plain");
  ASSERT_TRUE(plain) << plain.error().message;
  // Only "plain" was counted, so the two refused exchanges sent nothing to the handler.
  EXPECT_EQ(echo.frames, 1) << "nothing was sent to the foreign server";
}

TEST_F(PipeServerTest, ClientReportsServerThatClosesWithoutResponse) {
  const std::string name = pipe_test::unique_pipe_name("mute");
  // The handler reads one frame and returns without writing, which closes the server end.
  auto returned = start(name, [](asio::windows::stream_handle pipe) -> asio::awaitable<void> {
    auto frame = co_await kest::ipc::read_frame(pipe);  // read, then close without answering
    (void)frame;
  });
  wait_for_pipe(name);
  auto answer = kest::client::exchange_frame(options(name), "anyone?");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ClientErrorKind::closed_without_response);
}

TEST_F(PipeServerTest, ClientRefusesOversizedResponse) {
  const std::string name = pipe_test::unique_pipe_name("huge");
  // The handler answers with a length prefix only and then returns.
  auto returned = start(name, [](asio::windows::stream_handle pipe) -> asio::awaitable<void> {
    auto frame = co_await kest::ipc::read_frame(pipe);
    (void)frame;
    const std::string prefix("\x01\x00\x10\x00", 4);  // announces 1048577 bytes
    // No body follows, so the client must refuse the frame from the announced size alone.
    co_await kest::ipc::detail::write_all(pipe, prefix.data(), prefix.size());
  });
  wait_for_pipe(name);
  auto answer = kest::client::exchange_frame(options(name), "{}");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, ClientErrorKind::response_too_large);
  // The message carries the announced size.
  EXPECT_EQ(answer.error().message, "response frame too large: 1048577");
}

}  // namespace
