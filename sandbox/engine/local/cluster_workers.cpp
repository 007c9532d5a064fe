#include "sandbox/engine/local/cluster_workers.h"

#include <signal.h>

#include <vector>

namespace vexa::sandbox {

ClusterWorkers::~ClusterWorkers() { stop(); }

bool ClusterWorkers::post(const std::string& cluster, std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  reapLocked();
  Worker& worker = workers_[cluster];
  worker.queue.push_back(std::move(job));
  ++pending_;
  if (worker.active) return true;
  // An ended thread of this cluster still waits to be joined; it holds no lock any more.
  if (worker.thread.joinable()) worker.thread.join();
  worker.active = true;
  // Workers leave signals to the program's own handling (see PeriodicTask).
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  worker.thread = std::thread([this, &worker] { work(worker); });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return true;
}

void ClusterWorkers::work(Worker& worker) {
  std::function<void()> job;
  {
    std::lock_guard lock(mutex_);
    if (worker.queue.empty()) {  // stop dropped it before the thread came to it
      worker.active = false;
      return;
    }
    job = std::move(worker.queue.front());
    worker.queue.pop_front();
  }
  for (;;) {
    job();
    job = nullptr;  // what the job holds goes before it counts as done
    std::lock_guard lock(mutex_);
    --pending_;
    // Ends in the same step that counts the last job done: once idle, every worker is ready to be joined.
    if (worker.queue.empty()) {
      worker.active = false;
      if (pending_ == 0) idle_.notify_all();
      return;
    }
    job = std::move(worker.queue.front());
    worker.queue.pop_front();
  }
}

void ClusterWorkers::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    Worker& worker = it->second;
    if (worker.active) {
      ++it;
      continue;
    }
    if (worker.thread.joinable()) worker.thread.join();
    it = workers_.erase(it);
  }
}

void ClusterWorkers::waitIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return pending_ == 0; });
  reapLocked();
}

void ClusterWorkers::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [cluster, worker] : workers_) {
      pending_ -= worker.queue.size();
      worker.queue.clear();
      if (worker.thread.joinable()) threads.push_back(std::move(worker.thread));
    }
    if (pending_ == 0) idle_.notify_all();
  }
  for (std::thread& thread : threads) thread.join();
  std::lock_guard lock(mutex_);
  workers_.clear();
}

std::size_t ClusterWorkers::threads() {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [cluster, worker] : workers_) count += worker.thread.joinable() ? 1 : 0;
  return count;
}

}  // namespace vexa::sandbox
