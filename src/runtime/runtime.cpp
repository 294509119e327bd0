/*
 * Creates the runtime with its I/O worker threads, and tears it down in an order that lets pending
 * blocking-job completions still run on those workers.
 */
#include "runtime/runtime.hpp"

#include <system_error>

namespace kest::runtime {

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned workers) {
  // hardware_concurrency may report 0, so one worker is the floor.
  if (workers == 0) workers = std::thread::hardware_concurrency();
  if (workers == 0) workers = 1;
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    for (unsigned i = 0; i < workers; ++i) {
      rt->workers_.emplace_back([io = &rt->io_] { io->run(); });
    }
  } catch (const std::system_error& e) {
    // Joins the workers already started before the failure is reported.
    rt->shutdown();
    return Result<std::unique_ptr<Runtime>>::failure(std::string("cannot start runtime threads: ") +
                                                     e.what());
  }
  return rt;
}

Runtime::~Runtime() {
  shutdown();
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  // Queued blocking jobs are cancelled first, so that their awaiting tasks can still resume.
  blocking_.shutdown();
  guard_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

}  // namespace kest::runtime
