#pragma once

#include <windows.h>
#include <winsock2.h>

#include <cstdint>
#include <optional>
#include <string>

#include "win/unique_handle.hpp"

namespace kest::bench {

// Wine fills PrivateUsage only for the calling process, so a measured process reads its own
// counters when asked. The asking side owns the two events and the 8-byte shared value, all
// named after `tag`; the measured process opens them by that name.
class MemoryProbe {
 public:
  // Creates the named objects for `tag`; nothing when the system refuses.
  static std::optional<MemoryProbe> create(const std::string& tag);

  // Asks the measured process for its private bytes and waits up to five seconds.
  std::optional<std::uint64_t> ask() const;

 private:
  MemoryProbe() = default;
  win::UniqueHandle request_;
  win::UniqueHandle done_;
  win::UniqueHandle mapping_;
};

// The measured side: answers every request of the probe named `tag` with this process's
// PrivateUsage, until the process ends; returns at once when the probe does not exist.
void answer_memory_probe(const std::string& tag);

}  // namespace kest::bench
