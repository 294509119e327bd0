#pragma once

#include <string>
#include <string_view>

namespace kest::ops {

// Appends one argument quoted by the Windows command-line rules, so that CommandLineToArgvW
// (and the C runtime) give it back unchanged.
void append_quoted_argument(std::string& out, std::string_view arg);

// The core's command line: the program path in double quotes, one blank, then `arg` quoted.
std::string build_core_command_line(std::string_view program_path, std::string_view arg);

}  // namespace kest::ops
