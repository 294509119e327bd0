#pragma once

#include <cstdint>
#include <string>

namespace kest::ops {

// "exit code: {code}": decimal when the highest bit is clear, else "0x" and lower-case hex.
std::string exit_status_text(std::uint32_t exit_code);

}  // namespace kest::ops
