#pragma once

#include "rpc/operations.hpp"

namespace kest::service {

// The operations table of an offline check: real authentication against the loaded key, and
// operations that answer that they are not available offline.
rpc::Operations make_offline_operations();

#ifdef _WIN32
// The operations table of the running service.
rpc::Operations make_service_operations();
#endif

}  // namespace kest::service
