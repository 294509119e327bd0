// The client library against a pipe server that dispatches real requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "client/helper_client.hpp"
#include "ipc/pipe_server.hpp"
#include "ops/recent_log.hpp"
#include "pipe_test_support.hpp"
#include "rpc/auth.hpp"
#include "runtime/runtime.hpp"

namespace {

const std::vector<std::uint8_t> kKey = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(HelperClient, PingLogsAndUnauthenticatedRequest) {
  kest::ops::recent_log().clear();
  auto runtime = kest::runtime::Runtime::create(2);
  ASSERT_TRUE(runtime);
  kest::rpc::Operations ops;
  // Accepts exactly the requests signed with kKey, so the client's signing is checked.
  ops.authenticate = [](const kest::rpc::HelperRequest& r) {
    return r.auth.signature == kest::rpc::sign_request(kKey, r);
  };
  ops.start_core = [](const kest::rpc::StartParams&) { return std::string(); };
  ops.stop_core = [] { return std::string(); };
  ops.set_process_priority = [](const std::string&, bool) { return std::string(); };
  ops.request_service_stop = [] {};
  ops.expected_core_digest = std::string(64, 'a');
  const kest::rpc::DispatchContext ctx{ops, (*runtime)->blocking()};
  const std::string name = pipe_test::unique_pipe_name("client");
  asio::co_spawn((*runtime)->executor(), kest::ipc::serve_pipe(name, ctx), asio::detached);
  while (!::WaitNamedPipeW(pipe_test::wide(name).c_str(), NMPWAIT_USE_DEFAULT_WAIT) &&
         ::GetLastError() == ERROR_FILE_NOT_FOUND) {
    ::Sleep(1);
  }
  kest::client::PipeOptions options;
  options.pipe_name = name;

  auto ping = kest::client::call(options, kKey, "helper.ping");
  ASSERT_TRUE(ping) << ping.error().message;
  EXPECT_TRUE(ping->ok) << ping->text;
  EXPECT_EQ(ping->version, 1u);
  ASSERT_TRUE(ping->data);
  EXPECT_EQ(*ping->data, kest::rpc::JsonValue(std::string(64, 'a')));

  kest::ops::push_log("a line for the client");
  auto logs = kest::client::call(options, kKey, "helper.logs");
  ASSERT_TRUE(logs) << logs.error().message;
  EXPECT_TRUE(logs->ok) << logs->text;
  ASSERT_TRUE(logs->data);
  const auto* lines = std::get_if<kest::rpc::JsonValue::Array>(&logs->data->value);
  ASSERT_NE(lines, nullptr);
  bool found = false;
  for (const auto& l : *lines) found |= l == kest::rpc::JsonValue("a line for the client");
  EXPECT_TRUE(found) << logs->text;

  const std::vector<std::uint8_t> wrong = {9, 9, 9};
  auto refused = kest::client::call(options, wrong, "helper.ping");
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_FALSE(refused->ok);
  ASSERT_TRUE(refused->error);
  EXPECT_EQ(refused->error->code, "UNAUTHORIZED");
  (*runtime)->shutdown();
}

TEST(HelperClient, DecodeResponseRejectsNonResponses) {
  for (const char* text :
       {"", "[]", "{\"version\":1}", "{\"version\":1,\"id\":\"\",\"ok\":true}x",
        "{\"version\":1,\"id\":\"\",\"ok\":false,\"data\":null,\"error\":null}"}) {
    SCOPED_TRACE(text);
    auto r = kest::client::decode_response(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, kest::client::ClientErrorKind::malformed_response);
  }
  auto ok = kest::client::decode_response(
      "{\"version\":1,\"id\":\"7\",\"ok\":true,\"data\":[\"a\",\"b\"],\"error\":null}");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->id, "7");
  EXPECT_EQ(*ok->data, kest::rpc::JsonValue(kest::rpc::JsonValue::Array{"a", "b"}));
}

}  // namespace
