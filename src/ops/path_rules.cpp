/*
 * Pure string checks on Windows paths: recognizing an absolute path, rejecting ".." components,
 * and recognizing a final path on a local drive. check_core_path runs the first two in a fixed
 * order, so the first rule that fails decides the message. is_local_final_path stands apart and
 * applies only to the text of a resolved final path.
 */
#include "ops/path_rules.hpp"

namespace kest::ops {

namespace {

bool is_sep(char c) noexcept {
  return c == '\\' || c == '/';
}

bool is_drive_letter(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool starts_with_verbatim(std::string_view path) noexcept {
  return path.size() >= 4 && path.substr(0, 4) == R"(\\?\)";
}

}  // namespace

bool is_absolute_windows_path(std::string_view path) noexcept {
  // The drive form needs a separator after the colon, so "C:\x" passes but the drive-relative
  // "C:x" does not.
  if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == ':' && is_sep(path[2])) {
    return true;
  }
  // "\\?\" (verbatim), "\\.\" (device) and "\\server" (UNC) all start with two separators;
  // the verbatim prefix must use backslashes.
  if (starts_with_verbatim(path)) return true;
  if (path.size() >= 4 && is_sep(path[0]) && is_sep(path[1]) && path[2] == '.' && is_sep(path[3])) {
    return true;
  }
  // The UNC form needs a third character that is not a separator, so "\\server" passes while
  // "\\\x" and a bare "\\" do not.
  return path.size() >= 3 && is_sep(path[0]) && is_sep(path[1]) && !is_sep(path[2]);
}

bool has_parent_component(std::string_view path) noexcept {
  const bool verbatim = starts_with_verbatim(path);
  std::size_t start = 0;
  // The loop runs up to i == size so that the last component is tested too. For example, "C:\a\.."
  // splits into "C:", "a" and "..", and the call returns true.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    const bool end = i == path.size();
    // After "\\?\" a forward slash is an ordinary character, so "\\?\C:\a/../b" has the components
    // "", "", "?", "C:" and "a/../b", and none of them is "..".
    if (end || path[i] == '\\' || (!verbatim && path[i] == '/')) {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

std::optional<std::string> check_core_path(std::string_view path) {
  if (!is_absolute_windows_path(path)) return std::string("core path must be absolute");
  if (has_parent_component(path)) return std::string("core path must not contain '..'");
  return std::nullopt;
}

bool is_local_final_path(std::string_view final_path) noexcept {
  // The size check first makes indices 4 to 6 valid. "\\?\C:\x" passes, while "\\?\UNC\srv\x"
  // fails because index 5 holds 'N', not ':'.
  return final_path.size() >= 7 && starts_with_verbatim(final_path) &&
         is_drive_letter(final_path[4]) && final_path[5] == ':' && final_path[6] == '\\';
}

}  // namespace kest::ops
