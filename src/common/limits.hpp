#pragma once

#include <cstddef>

namespace kest {

// The largest frame payload either side may send: 1 MiB.
inline constexpr std::size_t MAX_FRAME_LEN = 1048576;

}  // namespace kest
