/*
 * Builds the operations tables the RPC dispatcher calls: the offline table authenticates for real
 * but answers core and priority requests with a not-available-offline message, and the service
 * table starts from it and swaps in the real operations.
 */
#include "service/wiring.hpp"

#include <string>

#include "ops/core_digest.hpp"
#ifdef _WIN32
#include "ops/core.hpp"
#include "ops/priority.hpp"
#include "service/windows/control.hpp"
#endif
#include "rpc/auth.hpp"

namespace kest::service {

namespace {

// For example "core.start" gives "core.start is not available offline".
std::string not_offline(const char* method) {
  return std::string(method) + " is not available offline";
}

}  // namespace

rpc::Operations make_offline_operations() {
  rpc::Operations ops;
  // Requests are checked against the key that load_auth_key put into AuthKey.
  ops.authenticate = rpc::authenticate_request;
  ops.start_core = [](const rpc::StartParams&) { return not_offline("core.start"); };
  ops.stop_core = [] { return not_offline("core.stop"); };
  ops.set_process_priority = [](const std::string&, bool) {
    return not_offline("process.set_priority");
  };
  // Offline, a stop request is accepted and does nothing.
  ops.request_service_stop = [] {};
  ops.expected_core_digest = ops::EXPECTED_CORE_DIGEST;
  return ops;
}

#ifdef _WIN32
rpc::Operations make_service_operations() {
  // Starting from the offline table keeps its authentication and expected core digest, so both
  // tables check requests alike.
  rpc::Operations ops = make_offline_operations();
  ops.start_core = ops::start_core;
  ops.stop_core = ops::stop_core;
  ops.set_process_priority = ops::set_process_priority;
  ops.request_service_stop = request_service_stop;
  return ops;
}
#endif

}  // namespace kest::service
