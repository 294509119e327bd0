/*
 * Renders an exit code for log and error text, in decimal or, when the top bit is set, in
 * hexadecimal.
 */
#include "ops/exit_status.hpp"

#include <cstdio>

namespace kest::ops {

std::string exit_status_text(std::uint32_t exit_code) {
  char digits[16];
  // Example: 0xC0000005 gives "exit code: 0xc0000005", while 3 gives "exit code: 3".
  if ((exit_code & 0x80000000u) != 0) {
    std::snprintf(digits, sizeof digits, "0x%x", static_cast<unsigned>(exit_code));
  } else {
    std::snprintf(digits, sizeof digits, "%u", static_cast<unsigned>(exit_code));
  }
  return std::string("exit code: ") + digits;
}

}  // namespace kest::ops
