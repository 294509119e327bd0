#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kest::runtime {

// Why a job was not run.
enum class CancelReason { shutdown, no_thread };

// One unit of blocking work; exactly one of run() or cancel() is called.
class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() noexcept = 0;
  virtual void cancel(CancelReason reason) noexcept = 0;
};

// A pool of threads for blocking work that grows on demand: a job runs at once on an idle
// thread or on a new one; threads idle for longer than the idle timeout end.
class BlockingPool {
 public:
  // Starts a thread running `body`; returns false when no thread could be started.
  using ThreadStarter = std::function<bool(std::function<void()> body)>;

  explicit BlockingPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs the job on a pool thread; when it cannot (the pool is shut down or no thread could
  // be started) the job is cancelled with the reason instead and false is returned.
  bool submit(std::unique_ptr<BlockingJob> job);

  // Stops taking jobs, cancels queued ones and waits for running ones to finish.
  void shutdown();

  // Replaces how threads are started (tests use it to simulate a failure).
  void set_thread_starter(ThreadStarter starter);

 private:
  void worker_loop(std::unique_ptr<BlockingJob> first);

  std::chrono::milliseconds idle_timeout_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_done_;
  std::deque<std::unique_ptr<BlockingJob>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  ThreadStarter starter_;
};

}  // namespace kest::runtime
