#pragma once

#include <string>

#include "rpc/messages.hpp"

namespace kest::ops {

// Verifies the core executable at `params.path` (absolute, no "..", local, approved digest),
// stops any running core and starts the verified file under supervision; returns the empty
// text on success, else the failure message (also appended to RecentLog).
std::string start_core(const rpc::StartParams& params);

// Terminates the supervised core with exit code 1, waits for its end and releases it; always
// returns the empty text (also when no core runs) and logs nothing.
std::string stop_core();

// Stops the core as stop_core does, for a process that is about to end: the supervisor stays
// locked afterwards, so that no start can slip in and leave a core running without its helper.
void stop_core_for_exit();

}  // namespace kest::ops
