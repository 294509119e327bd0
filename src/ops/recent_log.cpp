/*
 * A fixed-capacity, mutex-guarded log of the most recent lines, with one process-wide instance
 * reached through the free functions.
 */
#include "ops/recent_log.hpp"

#include <utility>

namespace kest::ops {

void RecentLog::push(std::string line) {
  std::lock_guard lock(mutex_);
  // Eviction happens under the same lock as the append, so the log never holds more than
  // RECENT_LOG_CAPACITY lines; the 101st push drops the first line.
  if (lines_.size() >= RECENT_LOG_CAPACITY) {
    lines_.pop_front();
  }
  lines_.push_back(std::move(line));
}

std::vector<std::string> RecentLog::snapshot() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

void RecentLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

RecentLog& recent_log() {
  // A function-local static is constructed once, on the first call, even when threads race to make
  // that call.
  static RecentLog log;
  return log;
}

void push_log(std::string line) {
  recent_log().push(std::move(line));
}

std::vector<std::string> recent_logs() {
  return recent_log().snapshot();
}

}  // namespace kest::ops
