#include "ops/command_line.hpp"

#include <cstddef>

namespace kest::ops {

void append_quoted_argument(std::string& out, std::string_view arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  if (quote) out.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      if (c == '"') {
        // n backslashes before a quote become 2n + 1: n pairs and one escaping the quote.
        out.append(backslashes + 1, '\\');
      }
      backslashes = 0;
    }
    out.push_back(c);
  }
  if (quote) {
    // n trailing backslashes become 2n so that the closing quote is not escaped.
    out.append(backslashes, '\\');
    out.push_back('"');
  }
}

std::string build_core_command_line(std::string_view program_path, std::string_view arg) {
  std::string line;
  line.reserve(program_path.size() + arg.size() + 8);
  line.push_back('"');
  line.append(program_path);
  line.append("\" ");
  append_quoted_argument(line, arg);
  return line;
}

}  // namespace kest::ops
