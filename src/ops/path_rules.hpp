#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kest::ops {

// True when the path is absolute in the Windows sense: "X:\" or "X:/", or a UNC ("\\server"),
// verbatim ("\\?\") or device ("\\.\") prefix.
bool is_absolute_windows_path(std::string_view path) noexcept;

// True when a component is exactly ".."; components are split at '\' and '/', after a verbatim
// prefix only at '\'.
bool has_parent_component(std::string_view path) noexcept;

// The failure text of the two path checks of a core start, in their order; nothing when the
// path passes both.
std::optional<std::string> check_core_path(std::string_view path);

// True when a final path (as GetFinalPathNameByHandleW gives it with a DOS volume name) names a
// file on a local drive: "\\?\X:\..." and nothing else.
bool is_local_final_path(std::string_view final_path) noexcept;

}  // namespace kest::ops
