// A quoted argument reads back unchanged under the Windows command-line parsing rules.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ops/command_line.hpp"

namespace {

// The argument rules of CommandLineToArgvW for every argument after the program name.
std::vector<std::string> split_arguments(std::string_view s) {
  std::vector<std::string> args;
  std::size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // Trailing whitespace ends the scan without adding an empty argument.
    if (i >= s.size()) return args;
    std::string arg;
    bool quoted = false;
    // Inside quotes, spaces and tabs belong to the argument; outside quotes they end it.
    while (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) {
      std::size_t slashes = 0;
      while (i < s.size() && s[i] == '\\') {
        ++slashes;
        ++i;
      }
      if (i < s.size() && s[i] == '"') {
        // A backslash run before a quote is halved: an even run toggles quoting, an odd run makes
        // the quote literal, e.g. three backslashes then a quote give one backslash and a quote.
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg.push_back('"');
          ++i;
        } else if (quoted && i + 1 < s.size() && s[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        // Backslashes not followed by a quote are kept as they are.
        arg.append(slashes, '\\');
        if (i < s.size() && (quoted || (s[i] != ' ' && s[i] != '\t'))) arg.push_back(s[i++]);
      }
    }
    args.push_back(std::move(arg));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view arg(reinterpret_cast<const char*>(data), size);
  if (arg.find('\0') != std::string_view::npos) return 0;  // refused before quoting
  std::string line;
  kest::ops::append_quoted_argument(line, arg);
  const auto args = split_arguments(line);
  // The quoted text must split into exactly the one argument it was built from.
  if (args.size() != 1 || args[0] != arg) std::abort();
  return 0;
}
