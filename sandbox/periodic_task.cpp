/*
 * Runs a job on its own thread, pausing for the interval before each run, until stop() or the
 * destructor ends and joins it.
 */
#include "sandbox/periodic_task.h"

namespace vexa::sandbox {

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, std::function<void()> job)
    : interval_(interval), job_(std::move(job)), thread_([this] {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, interval_, [this] { return stopping_; })) {
          // Unlocked so that stop() can set its flag during a run.
          lock.unlock();
          job_();
          lock.lock();
        }
      }) {}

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
