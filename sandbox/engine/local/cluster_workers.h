#pragma once

// The local engine's background work: one worker thread per cluster at most, taking that cluster's jobs in
// the order they came, so that two changes of one cluster never run at once while clusters do not wait for
// each other. A worker whose queue is empty ends, and ended workers are joined at the next post: the threads
// (and their stacks) stay bounded by the clusters with work, however many jobs run over time.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vexa::sandbox {

class ClusterWorkers {
 public:
  ClusterWorkers() = default;
  ~ClusterWorkers();
  ClusterWorkers(const ClusterWorkers&) = delete;
  ClusterWorkers& operator=(const ClusterWorkers&) = delete;

  // Queues a job of `cluster`; false when stopping, and the job is dropped.
  bool post(const std::string& cluster, std::function<void()> job);
  // Waits until no job runs or waits.
  void waitIdle();
  // Drops the jobs that have not started, waits for those under way (they watch the engine's stopping flag)
  // and joins every thread; no job is taken afterwards. Idempotent.
  void stop();
  // Worker threads that exist now, ended or not (for tests).
  std::size_t threads();

 private:
  struct Worker {
    std::deque<std::function<void()>> queue;
    std::thread thread;
    bool active = false;
  };
  void work(Worker& worker);
  // Joins and forgets the workers that have ended; under mutex_.
  void reapLocked();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, Worker> workers_;  // a map: a worker stays where its thread finds it
  std::size_t pending_ = 0;                // jobs queued or running
  bool stopping_ = false;
};

}  // namespace vexa::sandbox
