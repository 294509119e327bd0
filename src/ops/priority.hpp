#pragma once

#include <string>

namespace kest::ops {

// Sets every running process named `process_name` (ASCII case-insensitive, whole name) to
// above-normal priority (`enable`) or normal; returns the empty text when at least one process
// changed, else the failure message.
std::string set_process_priority(const std::string& process_name, bool enable);

}  // namespace kest::ops
