/*
 * Tests RecentLog, a capped line buffer. push appends a line, and snapshot copies lines out oldest
 * first, keeping the newest 100. A process-wide instance is reached through recent_log, push_log
 * and recent_logs.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ops/recent_log.hpp"

using kest::ops::RecentLog;

TEST(RecentLog, KeepsTheNewestHundredOldestFirst) {
  RecentLog log;
  EXPECT_TRUE(log.snapshot().empty());
  for (int i = 0; i < 150; ++i) log.push("line " + std::to_string(i));
  const auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.front(), "line 50");
  EXPECT_EQ(lines.back(), "line 149");
  EXPECT_EQ(log.snapshot(), lines) << "reading removes nothing";
}

TEST(RecentLog, StoresLinesUnchanged) {
  RecentLog log;
  log.push("");
  log.push("with\nbreak and \xC3\xA9");
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"", "with\nbreak and \xC3\xA9"}));
}

TEST(RecentLog, ConcurrentWritersLoseNothingAndKeepEachWritersOrder) {
  RecentLog log;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;  // 80 lines: all fit
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      // Each thread pushes "t:i" with i rising, so each thread's order can be checked afterwards.
      for (int i = 0; i < kPerThread; ++i) log.push(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kPerThread));
  // next[t] holds the index expected next from thread t. Threads may interleave freely, but each
  // thread's own lines must appear in order with none missing.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const int t = std::stoi(line.substr(0, line.find(':')));
    const int i = std::stoi(line.substr(line.find(':') + 1));
    EXPECT_EQ(i, next[t]++) << line;
  }
}

TEST(RecentLog, ProcessWideLogIsShared) {
  // The shared log lives for the whole process, so it is cleared before and after to keep this
  // test independent of the others.
  kest::ops::recent_log().clear();
  kest::ops::push_log("a");
  kest::ops::push_log("b");
  EXPECT_EQ(kest::ops::recent_logs(), (std::vector<std::string>{"a", "b"}));
  kest::ops::recent_log().clear();
}
