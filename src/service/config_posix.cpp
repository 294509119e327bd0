/*
 * Gives the POSIX Environment: variables through getenv and unsetenv, and the executable stem from
 * the /proc/self/exe link.
 */
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/utf.hpp"
#include "service/config.hpp"

namespace kest::service {

namespace {

class PosixEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const char* value = ::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    // A value that is not valid UTF-8 counts as unset, as invalid UTF-16 does on Windows.
    if (validate_utf8(value)) return std::nullopt;
    return std::string(value);
  }

  void remove(std::string_view name) override { ::unsetenv(std::string(name).c_str()); }

  std::optional<std::string> executable_stem() const override {
    std::string path(256, '\0');
    for (;;) {
      // readlink does not terminate the text and truncates without telling, so a result that fills
      // the whole buffer may be cut short, and the buffer is doubled: 256, 512, and so on.
      const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
      if (n < 0) return std::nullopt;
      if (static_cast<std::size_t>(n) < path.size()) {
        path.resize(static_cast<std::size_t>(n));
        break;
      }
      path.resize(path.size() * 2);
    }
    return stem_of_path(path);
  }
};

}  // namespace

Environment& process_environment() {
  // A function-local static, created on first use.
  static PosixEnvironment env;
  return env;
}

}  // namespace kest::service
