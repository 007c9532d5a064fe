// The local engine's query router: which users it admits and where it runs. The program itself is handled
// in query_router.cpp.

#include "sandbox/engine/local/local_engine.h"
#include "sandbox/pg/cluster_layout.h"

namespace vexa::sandbox {

QueryRouter LocalEngine::routerOf(const Key& key) const {
  const ClusterLayout layout(settings_.dataDir, key.first, key.second);
  return QueryRouter(pgbouncer_, toolsOf(key)->user(), layout.root() + "/router",
                     layout.logs() + "/router.log");
}

std::optional<std::string> LocalEngine::runRouter(const Key& key, int routerPort, int primaryPort) {
  // The servers' own SCRAM secrets: the router checks clients against them and logs into the primary with
  // the keys the client's exchange yields, which works only when both hold the very same secret.
  std::string reason;
  const auto rows =
      toolsOf(key)->queries.query(primaryPort,
                                  "SELECT rolname, rolpassword FROM pg_authid WHERE rolcanlogin AND "
                                  "rolpassword LIKE 'SCRAM-SHA-256$%'",
                                  reason);
  if (!rows) return "reading the users for the query router: " + reason;
  std::vector<RouterUser> users;
  for (const auto& row : *rows) {
    if (row.size() < 2) continue;
    // A name may hold the field separator; the secret never does.
    std::string name = row.front();
    for (std::size_t i = 1; i + 1 < row.size(); ++i) name += "|" + row[i];
    users.push_back({std::move(name), row.back()});
  }
  return routerOf(key).run(routerPort, primaryPort, users);
}

}  // namespace vexa::sandbox
