#include <chrono>

#include "rpc/auth.hpp"

namespace kest::rpc {

std::uint64_t read_system_file_time() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  const auto since_1970 =
      std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto epoch = static_cast<std::int64_t>(FILE_TIME_UNIX_EPOCH);
  // A clock so far before 1970 that it predates 1601 is held at the file-time origin.
  if (since_1970 < -epoch) return 0;
  return static_cast<std::uint64_t>(since_1970 + epoch);
}

}  // namespace kest::rpc
