#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace kest::rpc {

// A JSON value, as carried in a response's `data`.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue>;  // ordered by key bytes, as written on output
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      value = nullptr;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}                         // NOLINT(google-explicit-constructor)
  JsonValue(std::string s) : value(std::move(s)) {}    // NOLINT(google-explicit-constructor)
  JsonValue(const char* s) : value(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  JsonValue(Array a) : value(std::move(a)) {}          // NOLINT(google-explicit-constructor)
  JsonValue(Object o) : value(std::move(o)) {}         // NOLINT(google-explicit-constructor)
  explicit JsonValue(bool b) : value(b) {}
  explicit JsonValue(std::int64_t n) : value(n) {}
  explicit JsonValue(std::uint64_t n) : value(n) {}
  explicit JsonValue(double d) : value(d) {}

  bool operator==(const JsonValue&) const = default;
};

}  // namespace kest::rpc
