// A server process for the pipe benchmarks, started by kest-pipe-bench:
//   kest-bench-host helper   the helper's hub as the service runs it (key and pipe name from
//                            HELPER_AUTH_KEY and HELPER_PIPE_NAME), the real operations table;
//   kest-bench-host echo     the bare echo server on HELPER_PIPE_NAME, answering every request
//                            with the bytes of the helper's "helper.ping" response for id "ping".
// Either runs until the process is ended. A second argument names a memory probe to answer
// (see memory_probe.hpp), on a thread of its own.
#include <exception>
#include <future>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <asio/co_spawn.hpp>

#include "echo_server.hpp"
#include "memory_probe.hpp"
#include "ops/core_digest.hpp"
#include "rpc/messages.hpp"
#include "runtime/runtime.hpp"
#include "service/config.hpp"
#include "service/hub/run_hub.hpp"
#include "service/wiring.hpp"

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode != "helper" && mode != "echo") {
    std::cerr << "usage: kest-bench-host helper|echo\n";
    return 2;
  }
  if (argc > 2) std::thread(kest::bench::answer_memory_probe, std::string(argv[2])).detach();
  auto runtime = kest::runtime::Runtime::create();
  if (!runtime) return 1;
  const kest::rpc::Operations ops = kest::service::make_service_operations();
  const kest::rpc::DispatchContext ctx{ops, (*runtime)->blocking()};
  std::promise<std::string> ended;
  auto report = [&ended](std::exception_ptr, kest::Error error) {
    ended.set_value(error.description);
  };
  if (mode == "helper") {
    asio::co_spawn((*runtime)->executor(), kest::service::run_hub(ctx), report);
  } else {
    const std::string response = kest::rpc::encode_response(kest::rpc::HelperResponse::success(
        "ping", kest::rpc::JsonValue(kest::ops::EXPECTED_CORE_DIGEST)));
    asio::co_spawn((*runtime)->executor(),
                   kest::bench::serve_echo(kest::service::resolve_pipe_name(), response), report);
  }
  const std::string why = ended.get_future().get();
  std::cerr << "kest-bench-host: " << why << "\n";
  (*runtime)->shutdown();
  return 1;
}
