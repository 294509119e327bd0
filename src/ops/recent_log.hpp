#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kest::ops {

inline constexpr std::size_t RECENT_LOG_CAPACITY = 100;

// A bounded, lock-protected queue of recent log lines, oldest first.
class RecentLog {
 public:
  // Appends one line unchanged; drops the oldest line when the log is full.
  void push(std::string line);
  // Returns copies of all held lines, oldest first; removes nothing.
  std::vector<std::string> snapshot() const;
  // Drops every held line (used by tests that need a known starting point).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// The process-wide log, created empty on first use and kept for the life of the process.
RecentLog& recent_log();

// Appends one line to the process-wide log.
void push_log(std::string line);

// Returns the lines of the process-wide log, oldest first.
std::vector<std::string> recent_logs();

}  // namespace kest::ops
