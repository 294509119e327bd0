#include "rpc/dispatcher.hpp"

#include <string>
#include <utility>
#include <vector>

#include "common/limits.hpp"
#include "ops/recent_log.hpp"
#include "rpc/json_writer.hpp"
#include "runtime/run_blocking.hpp"

namespace kest::rpc {

namespace {

using runtime::JobOutcome;

// The response for an operation's outcome: success for an empty failure text, otherwise the
// method's failure code with the text, or a description of how the job itself went wrong.
HelperResponse from_outcome(std::string id, const char* code, std::string_view job,
                            JobOutcome<std::string> outcome) {
  using Kind = JobOutcome<std::string>::Kind;
  switch (outcome.kind) {
    case Kind::completed:
      if (outcome.value->empty()) return HelperResponse::success(id);
      return HelperResponse::failure(id, code, std::move(*outcome.value));
    case Kind::failed: {
      std::string message = "the " + std::string(job) + " job failed unexpectedly";
      if (!outcome.error.empty()) message += ": " + outcome.error;
      return HelperResponse::failure(id, code, std::move(message));
    }
    case Kind::cancelled:
      return HelperResponse::failure(id, code, "the " + std::string(job) + " job was cancelled");
    case Kind::no_thread:
      return HelperResponse::failure(
          std::move(id), code,
          "no thread could be started to run the " + std::string(job) + " job");
  }
  return HelperResponse::failure(id, code, "the " + std::string(job) + " job failed unexpectedly");
}

// The newest lines whose response still fits in one frame (normally all of them).
std::vector<std::string> lines_that_fit(std::vector<std::string> lines, const std::string& id) {
  std::string base;
  // An array of strings always encodes.
  (void)json::write_response(base, HelperResponse::success(id, JsonValue(JsonValue::Array{})));
  std::size_t total = base.size();
  std::size_t keep = 0;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string encoded;
    append_json_string(encoded, *it);
    const std::size_t cost = encoded.size() + (keep > 0 ? 1 : 0);
    if (total + cost > MAX_FRAME_LEN) break;
    total += cost;
    ++keep;
  }
  lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
  return lines;
}

}  // namespace

asio::awaitable<HelperResponse> dispatch_request(HelperRequest request, DispatchContext ctx) {
  const std::string& id = request.id;
  if (request.version != HELPER_PROTOCOL_VERSION) {
    co_return HelperResponse::failure(id, "UNSUPPORTED_VERSION",
                                      "Unsupported helper protocol version");
  }
  if (!ctx.ops.authenticate(request)) {
    co_return HelperResponse::failure(id, "UNAUTHORIZED", "Unauthorized helper request");
  }

  const std::string& method = request.method;
  if (method == "core.start") {
    ops::push_log("Received core.start request [" + id + "]");
    auto params = decode_start_params(request.body);
    if (!params) co_return HelperResponse::failure(id, "INVALID_BODY", params.error().message);
    // Jobs are named locals: a capturing lambda as a temporary inside a co_await expression
    // is destroyed at the wrong place by some compilers.
    auto job = [op = ctx.ops.start_core, p = std::move(*params)] { return op(p); };
    auto outcome = co_await runtime::run_blocking(ctx.pool, std::move(job));
    co_return from_outcome(id, "CORE_START_FAILED", "core.start", std::move(outcome));
  }
  if (method == "core.stop") {
    // Stopping waits for the core to end; it runs on the blocking pool like the other
    // operations so that a slow termination holds no runtime thread.
    auto job = [op = ctx.ops.stop_core] { return op(); };
    auto outcome = co_await runtime::run_blocking(ctx.pool, std::move(job));
    co_return from_outcome(id, "CORE_STOP_FAILED", "core.stop", std::move(outcome));
  }
  if (method == "process.set_priority") {
    auto params = decode_priority_params(request.body);
    if (!params) co_return HelperResponse::failure(id, "INVALID_BODY", params.error().message);
    auto job = [op = ctx.ops.set_process_priority, p = std::move(*params)] {
      return op(p.process_name, p.enable);
    };
    auto outcome = co_await runtime::run_blocking(ctx.pool, std::move(job));
    co_return from_outcome(id, "PROCESS_PRIORITY_FAILED", "process.set_priority",
                           std::move(outcome));
  }
  if (method == "helper.stop_service") {
    ops::push_log("Received helper.stop_service request [" + id + "]");
    ctx.ops.request_service_stop();
    co_return HelperResponse::success(id);
  }
  if (method == "helper.ping") {
    co_return HelperResponse::success(id, JsonValue(ctx.ops.expected_core_digest));
  }
  if (method == "helper.logs") {
    JsonValue::Array lines;
    for (auto& line : lines_that_fit(ops::recent_logs(), id)) lines.emplace_back(std::move(line));
    co_return HelperResponse::success(id, JsonValue(std::move(lines)));
  }
  co_return HelperResponse::failure(id, "UNKNOWN_METHOD", "Unknown method: " + method);
}

}  // namespace kest::rpc
