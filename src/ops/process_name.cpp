/*
 * Turns a process-list name field into UTF-8 text and compares two names in the way
 * set_process_priority matches them.
 */
#include "ops/process_name.hpp"

#include "common/utf.hpp"

namespace kest::ops {

namespace {

char ascii_lower(char c) noexcept {
  // Only 'A' to 'Z' shift by 32 to lower case. Bytes of multi-byte UTF-8 characters lie outside
  // that range and stay unchanged.
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace

std::string process_entry_name(std::u16string_view name_field) {
  // The whole fixed-size field is decoded, so its padding becomes trailing '\0' bytes, which the
  // next line strips.
  std::string name = utf16_to_utf8_lossy(name_field);
  while (!name.empty() && name.back() == '\0') name.pop_back();
  return name;
}

bool process_name_matches(std::string_view listed, std::string_view wanted) noexcept {
  if (listed.size() != wanted.size()) return false;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (ascii_lower(listed[i]) != ascii_lower(wanted[i])) return false;
  }
  return true;
}

}  // namespace kest::ops
