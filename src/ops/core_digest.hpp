#pragma once

namespace kest::ops {

// SHA-256 of the one core executable the helper may start: 64 lower-case hex digits, fixed
// when the helper is built.
extern const char EXPECTED_CORE_DIGEST[];

}  // namespace kest::ops
