#include <winsock2.h>

#include <windows.h>

#include <string>

#include "crypto/sha256.hpp"
#include "service/config.hpp"
#include "win/wide.hpp"

namespace kest::service {

namespace {

std::wstring wide_name(std::string_view name) {
  // Variable names are ASCII constants.
  return std::wstring(name.begin(), name.end());
}

class WindowsEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    const std::wstring wname = wide_name(name);
    std::wstring value(64, L'\0');
    for (;;) {
      // An empty value also returns 0, so only a recorded error means "absent".
      ::SetLastError(ERROR_SUCCESS);
      const DWORD n =
          ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (n == 0) {
        if (::GetLastError() != ERROR_SUCCESS) return std::nullopt;
        return std::string();
      }
      if (n < value.size()) {
        value.resize(n);
        break;
      }
      value.resize(n);  // n counts the terminating null when the buffer was too small
    }
    // A value that is not valid UTF-16 counts as unset.
    std::optional<std::string> utf8 = win::from_wide_strict(value);
    // The value may be the shared key: leave no copy of it in freed memory.
    crypto::secure_wipe(value.data(), value.size() * sizeof(wchar_t));
    return utf8;
  }

  void remove(std::string_view name) override {
    ::SetEnvironmentVariableW(wide_name(name).c_str(), nullptr);
  }

  std::optional<std::string> executable_stem() const override {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (n == 0) return std::nullopt;
      if (n < path.size()) {
        path.resize(n);
        break;
      }
      // The path was cut short: grow and ask again.
      path.resize(path.size() * 2);
    }
    return stem_of_path(win::from_wide(path));
  }
};

}  // namespace

Environment& process_environment() {
  static WindowsEnvironment env;
  return env;
}

}  // namespace kest::service
