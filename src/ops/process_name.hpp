#pragma once

#include <string>
#include <string_view>

namespace kest::ops {

// The name of a process-list entry: the whole name field decoded from UTF-16 (unpaired
// surrogates become U+FFFD) with all trailing NUL characters removed.
std::string process_entry_name(std::u16string_view name_field);

// True when the names have the same length and equal bytes, ASCII letters compared without
// regard to case; nothing else is folded, added or trimmed.
bool process_name_matches(std::string_view listed, std::string_view wanted) noexcept;

}  // namespace kest::ops
