// N health probes, N queries (a connection each) and N queries over one session through the local engine's
// libpq layer against a running server, with the wall time and the CPU time spent (this process; no child is
// started). Compare with psql started N times:
//
//   pg_queries_bench SOCKET_DIR PORT SUPERUSER [N]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sandbox/pg/pg_commands.h"
#include "sandbox/pg/pg_queries.h"

namespace {

double cpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

template <class Work>
void measure(const char* what, int count, Work work) {
  const double cpuBefore = cpuSeconds();
  const auto before = std::chrono::steady_clock::now();
  int failed = 0;
  for (int i = 0; i < count; ++i) failed += work() ? 0 : 1;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - before;
  std::printf("%-8s %d in %.3f s wall, %.3f s CPU (%.2f ms each), %d failed\n", what, count, wall.count(),
              cpuSeconds() - cpuBefore, wall.count() * 1000 / count, failed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: pg_queries_bench SOCKET_DIR PORT SUPERUSER [N]\n");
    return 2;
  }
  const int port = std::atoi(argv[2]);
  const int count = argc > 4 ? std::atoi(argv[4]) : 100;
  const vexa::sandbox::PgCommands commands("/nonexistent", std::nullopt);
  const vexa::sandbox::PgQueries queries(commands, argv[1], argv[3]);
  measure("probes", count, [&] {
    return queries.probe(port, std::chrono::milliseconds(2000)) != vexa::sandbox::Health::Silent;
  });
  measure("queries", count, [&] {
    std::string reason;
    return queries.query(port, "SELECT application_name, state FROM pg_stat_replication", reason).has_value();
  });
  // The same queries over one session: what is left once the server's start of a backend is not paid.
  std::string reason;
  auto session = queries.session(port, reason);
  if (!session) {
    std::fprintf(stderr, "no session: %s\n", reason.c_str());
    return 1;
  }
  measure("session", count, [&] {
    return session->query("SELECT application_name, state FROM pg_stat_replication", {}, reason).has_value();
  });
  return 0;
}
