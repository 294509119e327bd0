#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kest::ops {

// The most bytes of one core output line that are kept; the rest of that line is discarded.
inline constexpr std::size_t MAX_CORE_LINE_BYTES = 65536;

// Splits a byte stream into lines at line feeds: a carriage return right before the line feed
// is removed, and a line longer than MAX_CORE_LINE_BYTES is cut at a UTF-8 character boundary.
class LineSplitter {
 public:
  // Feeds the next bytes of the stream; calls `on_line(std::string_view)` for each completed
  // line and stops early (returning false) as soon as `on_line` returns false.
  template <class OnLine>
  bool feed(std::string_view bytes, OnLine&& on_line) {
    while (!bytes.empty()) {
      const std::size_t lf = bytes.find('\n');
      append(bytes.substr(0, lf));
      if (lf == std::string_view::npos) return true;
      bytes.remove_prefix(lf + 1);
      if (!on_line(take_line(true))) return false;
    }
    return true;
  }

  // Ends the stream: calls `on_line` for the bytes after the last line feed, if any, and
  // returns its answer (true when there was no such line).
  template <class OnLine>
  bool finish(OnLine&& on_line) {
    if (line_.empty() && !overflowed_) return true;
    return on_line(take_line(false));
  }

 private:
  void append(std::string_view part);
  std::string_view take_line(bool ended_by_lf);

  std::string line_;
  std::string done_;
  bool overflowed_ = false;
};

}  // namespace kest::ops
