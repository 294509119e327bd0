/*
 * Tests handle_message, which turns one request text into one response text. send builds an
 * operations table from RecordingOps, runs handle_message as a coroutine on a real runtime's
 * executor and blocks on the future for the answer. The tests check the order of checks (version,
 * then authentication, then method). They also check how bodies decode, how operation results and
 * job failures become error codes, and what goes to the recent log. RecordingOps notes each
 * operation call, so tests can assert exactly which operations ran and in what order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "common/limits.hpp"
#include "ops/recent_log.hpp"
#include "rpc/handle_message.hpp"
#include "runtime/runtime.hpp"

namespace {

using kest::rpc::Operations;
using kest::rpc::StartParams;

// An operations table that records what it was asked to do and answers as told.
struct RecordingOps {
  // Guards calls because operations may run on blocking-pool threads while other requests are in
  // flight.
  std::mutex mutex;
  std::vector<std::string> calls;
  // These flags and results are read through this at call time, so a test can change them between
  // sends.
  bool authenticated = true;
  // An empty result means success; any other text becomes the error message.
  std::string start_result;
  std::string stop_result;
  std::string priority_result;
  // Makes start_core throw, to test how a failing job is answered.
  bool start_throws = false;

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }

  // Every lambda captures this, so the table is usable only while this RecordingOps lives. The
  // fixture declares rec_ before ops_table_, so rec_ is destroyed later.
  Operations table() {
    Operations ops;
    ops.authenticate = [this](const kest::rpc::HelperRequest& r) {
      record("authenticate " + r.method);
      return authenticated;
    };
    ops.start_core = [this](const StartParams& p) {
      record("start " + p.path + "|" + p.arg + "|" +
             (p.home_dir ? "home=" + *p.home_dir : "no home"));
      if (start_throws) throw std::runtime_error("disk on fire");
      return start_result;
    };
    ops.stop_core = [this] {
      record("stop");
      return stop_result;
    };
    ops.set_process_priority = [this](const std::string& name, bool enable) {
      record("priority " + name + (enable ? " on" : " off"));
      return priority_result;
    };
    ops.request_service_stop = [this] { record("request_service_stop"); };
    // helper.ping answers with this text, 64 a's.
    ops.expected_core_digest = std::string(64, 'a');
    return ops;
  }
};

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    kest::ops::recent_log().clear();
    runtime_ = std::move(kest::runtime::Runtime::create(2).value());
  }
  void TearDown() override { kest::ops::recent_log().clear(); }

  // get blocks the test thread until handle_message has produced its answer, so each send finishes
  // before the next one begins.
  std::string send(const std::string& text) {
    ops_table_ = rec_.table();
    const kest::rpc::DispatchContext ctx{ops_table_, runtime_->blocking()};
    return asio::co_spawn(runtime_->executor(), kest::rpc::handle_message(text, ctx),
                          asio::use_future)
        .get();
  }

  // Builds the request JSON by hand. The body goes in as a JSON string with only quote and
  // backslash escaped. It is left out when empty, except for core.start, which then sends an empty
  // body string. The auth fields are never checked here, because the recorded authenticate decides
  // the outcome.
  static std::string request(const std::string& method, const std::string& body = "",
                             const std::string& id = "7", int version = 1) {
    std::string body_member;
    if (!body.empty() || method == "core.start") {
      std::string escaped;
      for (char c : body) {
        if (c == '"' || c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
      }
      body_member = ",\"body\":\"" + escaped + "\"";
    }
    return "{\"version\":" + std::to_string(version) + ",\"id\":\"" + id + "\",\"method\":\"" +
           method + "\"" + body_member + ",\"auth\":{\"timestamp\":0,\"signature\":\"\"}}";
  }

  // The expected success reply, byte for byte: whole strings are compared, so member order and
  // spacing matter.
  static std::string ok(const std::string& data, const std::string& id = "7") {
    return "{\"version\":1,\"id\":\"" + id + "\",\"ok\":true,\"data\":" + data + ",\"error\":null}";
  }
  // The expected failure reply. The message is inserted raw, so callers must pass it already
  // escaped.
  static std::string fail(const std::string& code, const std::string& message,
                          const std::string& id = "7") {
    return "{\"version\":1,\"id\":\"" + id +
           "\",\"ok\":false,\"data\":null,\"error\":{\"code\":\"" + code + "\",\"message\":\"" +
           message + "\"}}";
  }

  RecordingOps rec_;
  Operations ops_table_;
  std::unique_ptr<kest::runtime::Runtime> runtime_;
};

// A version-2 request is refused before authenticate is called and leaves no log line; the reply
// still echoes the request id.
TEST_F(Dispatcher, VersionIsCheckedBeforeAuthenticationAndNothingIsLogged) {
  EXPECT_EQ(send(request("helper.ping", "", "v2", 2)),
            fail("UNSUPPORTED_VERSION", "Unsupported helper protocol version", "v2"));
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_TRUE(kest::ops::recent_logs().empty());
}

// An unknown method with a failing authenticate gets UNAUTHORIZED, not UNKNOWN_METHOD, which shows
// authentication runs first.
TEST_F(Dispatcher, AuthenticationComesBeforeMethodSelection) {
  rec_.authenticated = false;
  EXPECT_EQ(send(request("no.such")), fail("UNAUTHORIZED", "Unauthorized helper request"));
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"authenticate no.such"});
}

TEST_F(Dispatcher, MethodsAreMatchedExactly) {
  // Case and leading spaces are not normalised, and the reply repeats the method exactly as sent.
  EXPECT_EQ(send(request("Core.Start")), fail("UNKNOWN_METHOD", "Unknown method: Core.Start"));
  EXPECT_EQ(send(request(" helper.ping")), fail("UNKNOWN_METHOD", "Unknown method:  helper.ping"));
  EXPECT_TRUE(kest::ops::recent_logs().empty());
}

TEST_F(Dispatcher, CoreStartLogsThenDecodesItsBody) {
  // The receive line, with the id, is logged before the body is decoded, so both malformed bodies
  // still log. An empty body fails as end of input, and start_core is never called.
  EXPECT_EQ(send(request("core.start", "", "a")),
            fail("INVALID_BODY", "EOF while parsing a value at line 1 column 0", "a"));
  EXPECT_EQ(send(request("core.start", R"({"arg":"x"})", "b")),
            fail("INVALID_BODY", "missing field `path` at line 1 column 11", "b"));
  EXPECT_EQ(kest::ops::recent_logs(),
            (std::vector<std::string>{"Received core.start request [a]",
                                      "Received core.start request [b]"}));
  EXPECT_EQ(rec_.calls,
            (std::vector<std::string>{"authenticate core.start", "authenticate core.start"}));
}

TEST_F(Dispatcher, CoreStartRunsTheOperationWithTheDecodedBody) {
  // Unknown members are ignored, a null home_dir means none, and an array is read by position as
  // path, arg, home_dir.
  EXPECT_EQ(send(request("core.start", R"({"path":"C:\\c.exe","arg":"a b","x":{}})")), ok("null"));
  EXPECT_EQ(send(request("core.start", R"({"path":"p","arg":"","home_dir":null})")), ok("null"));
  EXPECT_EQ(send(request("core.start", R"(["p","q","H"])")), ok("null"));
  EXPECT_EQ(rec_.calls,
            (std::vector<std::string>{"authenticate core.start", "start C:\\c.exe|a b|no home",
                                      "authenticate core.start", "start p||no home",
                                      "authenticate core.start", "start p|q|home=H"}));
  rec_.start_result = "The SHA256 hash \"x\" differs";
  // A non-empty result string fails with CORE_START_FAILED, and its quotes are escaped for JSON in
  // the message.
  EXPECT_EQ(send(request("core.start", R"({"path":"p","arg":""})")),
            fail("CORE_START_FAILED", "The SHA256 hash \\\"x\\\" differs"));
}

TEST_F(Dispatcher, AJobThatThrowsOrCannotStartIsAnsweredWithTheMethodsCode) {
  // A fresh pool has no idle thread, so the job needs a new one, which cannot be started.
  runtime_->blocking().set_thread_starter([](std::function<void()>) { return false; });
  EXPECT_EQ(send(request("process.set_priority", R"({"process_name":"a","enable":true})")),
            fail("PROCESS_PRIORITY_FAILED",
                 "no thread could be started to run the process.set_priority job"));
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"authenticate process.set_priority"});

  // Restores a working starter so the job runs on a detached thread. The exception it throws
  // becomes a failure reply carrying the exception text.
  runtime_->blocking().set_thread_starter([](std::function<void()> body) {
    std::thread(std::move(body)).detach();
    return true;
  });
  rec_.start_throws = true;
  EXPECT_EQ(send(request("core.start", R"({"path":"p","arg":""})")),
            fail("CORE_START_FAILED", "the core.start job failed unexpectedly: disk on fire"));
}

TEST_F(Dispatcher, StopAndPriorityLogNothingOfTheirOwn) {
  // core.stop ignores any body.
  EXPECT_EQ(send(request("core.stop", "ignored")), ok("null"));
  rec_.stop_result = "could not stop";
  EXPECT_EQ(send(request("core.stop")), fail("CORE_STOP_FAILED", "could not stop"));
  EXPECT_EQ(send(request("process.set_priority", R"({"process_name":"APP.exe","enable":false})")),
            ok("null"));
  // A body missing process_name is rejected before the operation is called, which is why the calls
  // list below shows two authenticates in a row.
  EXPECT_EQ(send(request("process.set_priority", "{}")),
            fail("INVALID_BODY", "missing field `process_name` at line 1 column 2"));
  rec_.priority_result = "Process x not found";
  EXPECT_EQ(send(request("process.set_priority", R"(["x",true])")),
            fail("PROCESS_PRIORITY_FAILED", "Process x not found"));
  EXPECT_TRUE(kest::ops::recent_logs().empty());
  EXPECT_EQ(rec_.calls,
            (std::vector<std::string>{"authenticate core.stop", "stop", "authenticate core.stop",
                                      "stop", "authenticate process.set_priority",
                                      "priority APP.exe off", "authenticate process.set_priority",
                                      "authenticate process.set_priority", "priority x on"}));
}

TEST_F(Dispatcher, PingStopServiceAndLogs) {
  EXPECT_EQ(send(request("helper.ping")), ok("\"" + std::string(64, 'a') + "\""));
  EXPECT_EQ(send(request("helper.logs")), ok("[]"));
  EXPECT_EQ(send(request("helper.stop_service", "", "s")), ok("null", "s"));
  EXPECT_EQ(rec_.calls.back(), "request_service_stop");
  EXPECT_EQ(send(request("helper.logs")), ok("[\"Received helper.stop_service request [s]\"]"));
  for (int i = 0; i < 150; ++i) kest::ops::push_log("line " + std::to_string(i));
  const std::string logs = send(request("helper.logs"));
  EXPECT_EQ(logs.find("line 49\""), std::string::npos);
  EXPECT_NE(logs.find("[\"line 50\","), std::string::npos);
  EXPECT_NE(logs.find(",\"line 149\"]"), std::string::npos);
}

TEST_F(Dispatcher, LogsAnswerAlwaysFitsInOneFrame) {
  const std::string big(300000, 'x');
  for (int i = 0; i < 5; ++i) kest::ops::push_log(std::to_string(i) + big);
  const std::string logs = send(request("helper.logs"));
  EXPECT_LE(logs.size(), kest::MAX_FRAME_LEN);
  EXPECT_EQ(logs.find("\"1x"), std::string::npos) << "older lines give way";
  EXPECT_NE(logs.find("[\"2x"), std::string::npos);
  EXPECT_NE(logs.find("\"4x"), std::string::npos);
  EXPECT_EQ(kest::ops::recent_logs().size(), 5u) << "nothing is removed from the log";
}

TEST_F(Dispatcher, ConcurrentRequestsEachGetTheirOwnAnswer) {
  // All 64 requests share one table and context and are spawned before any answer is read, so they
  // can run interleaved. Each reply must still carry its own id and its own method's answer.
  ops_table_ = rec_.table();
  const kest::rpc::DispatchContext ctx{ops_table_, runtime_->blocking()};
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 64; ++i) {
    const std::string method = i % 2 ? "core.stop" : "helper.ping";
    answers.push_back(asio::co_spawn(
        runtime_->executor(),
        kest::rpc::handle_message(request(method, "", std::to_string(i)), ctx), asio::use_future));
  }
  for (int i = 0; i < 64; ++i) {
    const std::string expected = i % 2 ? ok("null", std::to_string(i))
                                       : ok("\"" + std::string(64, 'a') + "\"", std::to_string(i));
    EXPECT_EQ(answers[i].get(), expected);
  }
}

}  // namespace
