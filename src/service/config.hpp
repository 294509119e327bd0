#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kest::service {

inline constexpr std::string_view SERVICE_NAME_VAR = "HELPER_SERVICE_NAME";
inline constexpr std::string_view PIPE_NAME_VAR = "HELPER_PIPE_NAME";
inline constexpr std::string_view AUTH_KEY_VAR = "HELPER_AUTH_KEY";
inline constexpr std::string_view DEFAULT_SERVICE_NAME = "KestHelperService";
inline constexpr std::string_view DEFAULT_PIPE_NAME = "\\\\.\\pipe\\Kest.Helper";
inline constexpr std::string_view DEV_MARKER = "Dev";

// What configuration reads: the process environment and the executable's name.
class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value (UTF-8) when it is present and valid Unicode; nothing otherwise.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Removes the variable from the environment.
  virtual void remove(std::string_view name) = 0;
  // The running executable's file name without its extension, as executable_stem() gives it.
  virtual std::optional<std::string> executable_stem() const = 0;
};

// The real process environment and executable (one per process).
Environment& process_environment();

// True when the UTF-8 text contains the bytes "Dev" (case-sensitive).
bool contains_dev_marker(std::string_view utf8);

// The final component of a path (separators '\' and '/') without its extension; nothing when
// the path has no final component.
std::optional<std::string> stem_of_path(std::string_view path);

// The running executable's file name without its extension; nothing when it cannot be had.
std::optional<std::string> executable_stem();

// HELPER_SERVICE_NAME when set, else a Dev-marked executable stem, else "KestHelperService".
std::string resolve_service_name(const Environment& env);
std::string resolve_service_name();

// HELPER_PIPE_NAME when set, verbatim, else "\\.\pipe\Kest.Helper".
std::string resolve_pipe_name(const Environment& env);
std::string resolve_pipe_name();

// True when the set service name, the set pipe name or the executable stem has the Dev marker.
bool is_dev_variant(const Environment& env);
bool is_dev_variant();

}  // namespace kest::service
