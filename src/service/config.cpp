/*
 * Derives the service name, the pipe name and the dev status from an Environment, and reduces
 * paths to file stems. Set variables take priority; the executable stem matters for the service
 * name only when it carries the Dev marker.
 */
#include "service/config.hpp"

namespace kest::service {

bool contains_dev_marker(std::string_view utf8) {
  return utf8.find(DEV_MARKER) != std::string_view::npos;
}

std::optional<std::string> stem_of_path(std::string_view path) {
  // A drive prefix ("C:") is not a file name.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  // The last component that is neither empty (doubled or trailing separators) nor ".".
  std::string_view name;
  // Walks back from the end: "a/b//" skips two empty components and yields "b", while "C:" leaves
  // nothing, so the result is nothing.
  while (!path.empty()) {
    const std::size_t sep = path.find_last_of("\\/");
    const std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
    if (!last.empty() && last != ".") {
      name = last;
      break;
    }
    if (sep == std::string_view::npos) break;
    path = path.substr(0, sep);
  }
  if (name.empty()) return std::nullopt;
  // ".." is kept whole rather than being cut at its last dot.
  if (name == "..") return std::string(name);
  const std::size_t dot = name.rfind('.');
  // A leading dot is no extension: ".profile" stays whole, while "app.tar.gz" becomes "app.tar".
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::optional<std::string> executable_stem() {
  return process_environment().executable_stem();
}

std::string resolve_service_name(const Environment& env) {
  // A set variable is used verbatim, with or without the marker.
  if (auto name = env.get(SERVICE_NAME_VAR)) return *name;
  if (auto stem = env.executable_stem(); stem && contains_dev_marker(*stem)) return *stem;
  return std::string(DEFAULT_SERVICE_NAME);
}

std::string resolve_service_name() {
  return resolve_service_name(process_environment());
}

std::string resolve_pipe_name(const Environment& env) {
  if (auto name = env.get(PIPE_NAME_VAR)) return *name;
  return std::string(DEFAULT_PIPE_NAME);
}

std::string resolve_pipe_name() {
  return resolve_pipe_name(process_environment());
}

bool is_dev_variant(const Environment& env) {
  if (auto name = env.get(SERVICE_NAME_VAR); name && contains_dev_marker(*name)) return true;
  if (auto pipe = env.get(PIPE_NAME_VAR); pipe && contains_dev_marker(*pipe)) return true;
  auto stem = env.executable_stem();
  return stem && contains_dev_marker(*stem);
}

bool is_dev_variant() {
  return is_dev_variant(process_environment());
}

}  // namespace kest::service
