#pragma once

// The roles and the database a cluster's manifest asks for, made (or, on kept data, given their passwords
// again) over one session as the superuser.

#include <optional>
#include <string>
#include <vector>

#include "sandbox/pg/pg_session.h"

namespace vexa::sandbox {

struct WantedRole {
  std::string name;
  std::string password;      // empty: the role keeps what it has (a new one gets none)
  bool replication = false;  // may stream WAL
  bool monitor = false;      // member of pg_monitor
};

struct WantedRoles {
  // In order; a name may come twice (one user serving as replication user too): made once, then altered.
  std::vector<WantedRole> roles;
  std::string database;  // made when missing; empty for none
  std::string owner;     // of the database
};

// Lists what is there, then creates or alters each role with LOGIN and a SCRAM verifier (the password itself
// never reaches the server), grants pg_monitor and creates the database. Statement logging is off for the
// session first. `version` gets the server's version when given. The reason when a step fails.
std::optional<std::string> applyRoles(PgSession& session, const WantedRoles& wanted, std::string* version);

}  // namespace vexa::sandbox
