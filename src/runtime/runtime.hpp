#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "common/result.hpp"
#include "runtime/blocking_pool.hpp"

namespace kest::runtime {

// The asynchronous runtime: an I/O context driven by worker threads (one per logical processor
// by default), with timers, and a growing pool of threads for blocking jobs.
class Runtime {
 public:
  // Builds and starts a runtime; fails when its threads cannot be started.
  static Result<std::unique_ptr<Runtime>> create(unsigned workers = 0);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() noexcept { return io_; }
  asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
  BlockingPool& blocking() noexcept { return blocking_; }

  // Stops the workers and the blocking pool and waits for them; idempotent.
  void shutdown();

 private:
  Runtime() = default;

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  BlockingPool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

}  // namespace kest::runtime
