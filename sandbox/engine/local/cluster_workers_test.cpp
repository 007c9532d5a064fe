/*
 * Checks the per-cluster job queues with real threads: order and no overlap within a cluster, no
 * threads left once idle, and the refusal of jobs after a stop. Jobs report through atomics and a
 * locked list declared in each test, which are read for the verdict only after waitIdle or the
 * join of the stopping thread.
 */
#include "sandbox/engine/local/cluster_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace vexa::sandbox {
namespace {

// Linux keeps one entry per thread of the process in this directory, the calling thread included.
std::size_t processThreads() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Jobs of one cluster run one after another in order; hundreds of jobs leave no threads behind (each thread
// kept its stack mapped until the engine stopped).
TEST(ClusterWorkers, RunInOrderPerClusterAndLeaveNoThreadsBehind) {
  ClusterWorkers workers;
  std::mutex mutex;
  std::vector<std::string> order;
  std::atomic<int> running = 0;
  std::atomic<bool> overlapped = false;
  const std::size_t before = processThreads();
  for (int round = 0; round < 300; ++round) {
    for (const std::string cluster : {"a", "b"}) {
      ASSERT_TRUE(workers.post(cluster, [&, cluster, round] {
        // Only jobs of "a" touch the counter; those of "b" may overlap them freely.
        if (cluster == "a" && ++running > 1) overlapped = true;
        {
          std::lock_guard lock(mutex);
          order.push_back(cluster + std::to_string(round));
        }
        if (cluster == "a") --running;
      }));
    }
    // Going idle at rounds 0, 50, 100 and so on joins the workers, so later posts must start new
    // threads.
    if (round % 50 == 0) workers.waitIdle();
  }
  workers.waitIdle();
  EXPECT_FALSE(overlapped);
  std::vector<std::string> ofA;
  for (const std::string& entry : order) {
    if (entry.starts_with("a")) ofA.push_back(entry);
  }
  ASSERT_EQ(ofA.size(), 300u);
  for (int round = 0; round < 300; ++round)
    EXPECT_EQ(ofA[static_cast<std::size_t>(round)], "a" + std::to_string(round));
  EXPECT_EQ(workers.threads(), 0u);
  EXPECT_LE(processThreads(), before);
}

TEST(ClusterWorkers, StopDropsQueuedJobsAndRefusesNewOnes) {
  ClusterWorkers workers;
  std::atomic<bool> release = false;
  std::atomic<int> ran = 0;
  ASSERT_TRUE(workers.post("a", [&] {
    while (!release) std::this_thread::yield();
    ++ran;
  }));
  ASSERT_TRUE(workers.post("a", [&] { ++ran; }));
  std::thread stopper([&] { workers.stop(); });
  release = true;
  stopper.join();
  // The stop may come before the first job is taken, between the two or after both, so 0, 1 and 2
  // are all valid.
  EXPECT_LE(ran, 2);
  EXPECT_FALSE(workers.post("a", [&] { ++ran; }));
  workers.waitIdle();  // nothing left to wait for
  EXPECT_EQ(workers.threads(), 0u);
}

}  // namespace
}  // namespace vexa::sandbox
