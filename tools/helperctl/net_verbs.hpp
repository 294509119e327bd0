#pragma once

#include <string>
#include <vector>

namespace kest::helperctl {

// Runs a verb that talks to the service (ping, logs, start, stop, priority, stop-service,
// sign, send) and returns the exit status; -1 when args[0] is not one of them.
int run_network_verb(const std::vector<std::string>& args);

}  // namespace kest::helperctl
