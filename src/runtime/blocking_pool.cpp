/*
 * Runs blocking jobs on detached threads started on demand. submit either hands a job to a waiting
 * thread through the queue or starts a new thread with the job as its first. worker_loop then
 * drains the queue until the queue stays empty past the idle timeout. One mutex guards the queue
 * and the counters, and shutdown waits for threads_ to reach zero.
 */
#include "runtime/blocking_pool.hpp"

#include <system_error>
#include <thread>
#include <utility>

namespace kest::runtime {

namespace {

// A failure to create the thread arrives as std::system_error and becomes false, so submit can
// cancel the job.
bool start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout)
    : idle_timeout_(idle_timeout), starter_(start_detached_thread) {}

BlockingPool::~BlockingPool() {
  shutdown();
}

void BlockingPool::set_thread_starter(ThreadStarter starter) {
  std::lock_guard lock(mutex_);
  starter_ = std::move(starter);
}

bool BlockingPool::submit(std::unique_ptr<BlockingJob> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    job->cancel(CancelReason::shutdown);
    return false;
  }
  // A job is queued only when more threads are idle than jobs are already queued, so each queued
  // job has a waiting thread; with idle 1 and one job queued, a new thread is started instead.
  if (idle_ > queue_.size()) {
    queue_.push_back(std::move(job));
    wake_.notify_one();
    return true;
  }
  // The count is raised before the unlock so that a concurrent shutdown waits for this thread.
  ++threads_;
  ThreadStarter starter = starter_;
  lock.unlock();
  // The new thread takes this job first; if it never starts, the job is still here.
  auto first = std::make_shared<std::unique_ptr<BlockingJob>>(std::move(job));
  if (starter([this, first] { worker_loop(std::move(*first)); })) return true;
  lock.lock();
  if (--threads_ == 0) all_done_.notify_all();
  lock.unlock();
  (*first)->cancel(CancelReason::no_thread);
  return false;
}

void BlockingPool::worker_loop(std::unique_ptr<BlockingJob> first) {
  first->run();
  first.reset();
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke =
          wake_.wait_for(lock, idle_timeout_, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woke) break;
      continue;
    }
    std::unique_ptr<BlockingJob> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
  if (--threads_ == 0) all_done_.notify_all();
}

void BlockingPool::shutdown() {
  std::deque<std::unique_ptr<BlockingJob>> cancelled;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    cancelled.swap(queue_);
    wake_.notify_all();
  }
  for (auto& job : cancelled) job->cancel(CancelReason::shutdown);
  std::unique_lock lock(mutex_);
  all_done_.wait(lock, [this] { return threads_ == 0; });
}

}  // namespace kest::runtime
