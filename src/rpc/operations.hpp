#pragma once

#include <functional>
#include <string>

#include "rpc/messages.hpp"

namespace kest::runtime {
class BlockingPool;
}

namespace kest::rpc {

// What the dispatcher reaches outside itself. Operations return a failure text: empty on
// success, otherwise the message sent to the client.
struct Operations {
  // True when the request may be executed (writes its own log lines).
  std::function<bool(const HelperRequest&)> authenticate;
  // Blocking; run as a job on the blocking pool.
  std::function<std::string(const StartParams&)> start_core;
  // Blocking; run as a job on the blocking pool.
  std::function<std::string()> stop_core;
  // Blocking; run as a job on the blocking pool.
  std::function<std::string(const std::string& process_name, bool enable)> set_process_priority;
  // Returns at once; ends the process shortly after.
  std::function<void()> request_service_stop;
  // The approved core digest, answered by "helper.ping".
  std::string expected_core_digest;
};

// Everything one dispatch needs: the operations and the pool that runs blocking ones.
struct DispatchContext {
  const Operations& ops;
  runtime::BlockingPool& pool;
};

}  // namespace kest::rpc
