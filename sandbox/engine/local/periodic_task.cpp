#include "sandbox/engine/local/periodic_task.h"

#include <signal.h>

namespace vexa::sandbox {

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, std::function<void()> job)
    : interval_(interval), job_(std::move(job)) {
  // The thread, and every thread it starts, leaves signals to the program's own signal handling: one made
  // before the program blocked SIGTERM would otherwise take that signal and end the process on the spot.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
      lock.unlock();
      job_();
      lock.lock();
    }
  });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

PeriodicTask::~PeriodicTask() { stop(); }

void PeriodicTask::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vexa::sandbox
