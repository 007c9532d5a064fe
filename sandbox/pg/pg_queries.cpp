#include "sandbox/pg/pg_queries.h"

namespace vexa::sandbox {

PgQueries::PgQueries(const PgCommands& commands, std::string socketDir, std::string superuser)
    : commands_(commands), socketDir_(std::move(socketDir)), superuser_(std::move(superuser)) {}

std::vector<std::string> PgQueries::connection(int port) const {
  return {"psql",
          "--no-psqlrc",
          "--no-password",
          "--quiet",
          "--host=" + socketDir_,
          "--port=" + std::to_string(port),
          "--username=" + superuser_,
          "--dbname=postgres",
          "--set=ON_ERROR_STOP=1"};
}

std::optional<Rows> PgQueries::query(int port, const std::string& sql, std::string& reason) const {
  std::vector<std::string> argv = connection(port);
  argv.insert(argv.end(), {"--no-align", "--tuples-only", "--field-separator=|", "--command=" + sql});
  ChildResult result = commands_.run(std::move(argv), {"PGCONNECT_TIMEOUT=5"});
  if (!result.ok()) {
    reason = result.describe();
    return std::nullopt;
  }
  Rows rows;
  std::size_t begin = 0;
  while (begin < result.output.size()) {
    std::size_t end = result.output.find('\n', begin);
    if (end == std::string::npos) end = result.output.size();
    const std::string line = result.output.substr(begin, end - begin);
    begin = end + 1;
    if (line.empty()) continue;
    std::vector<std::string>& row = rows.emplace_back();
    std::size_t from = 0;
    for (;;) {
      const std::size_t bar = line.find('|', from);
      row.push_back(line.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
      if (bar == std::string::npos) break;
      from = bar + 1;
    }
  }
  return rows;
}

ChildResult PgQueries::script(int port, const std::string& file) const {
  std::vector<std::string> argv = connection(port);
  // Neither a statement log nor the log line of a failed statement may show a password.
  argv.insert(argv.end(), {"--command=SET log_statement = 'none'; SET log_min_error_statement = 'panic'; "
                           "SET log_min_duration_statement = -1",
                           "--file=" + file});
  return commands_.run(std::move(argv), {"PGCONNECT_TIMEOUT=5"});
}

bool PgQueries::accepts(int port) const {
  std::string reason;
  return query(port, "SELECT 1", reason).has_value();
}

}  // namespace vexa::sandbox
