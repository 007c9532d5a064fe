#pragma once

// Where the local engine keeps a cluster on disk, and the check that makes a cluster's names safe to use as
// directory names:
//
//   DATA_DIR/run/                    the servers' Unix sockets (short paths); as root, one directory per
//                                    cluster user below it: DATA_DIR/run/USER/
//   DATA_DIR/NAMESPACE/NAME/nodeK/   one data directory per server, K = 0, 1, ...
//   DATA_DIR/NAMESPACE/NAME/archive/ archived WAL
//   DATA_DIR/NAMESPACE/NAME/backups/ base backups and dumps
//   DATA_DIR/NAMESPACE/NAME/logs/    one server log per node
//   DATA_DIR/NAMESPACE/NAME/trash/   data no longer wanted, removed in the background

#include <optional>
#include <string>
#include <string_view>

namespace vexa::sandbox {

// Why `name` (a cluster or namespace name) cannot become a directory name, or nullopt when it can: 1 to 63
// lower-case letters, digits and '-', beginning and ending with a letter or digit, as Kubernetes names are.
std::optional<std::string> checkDirectoryName(std::string_view what, std::string_view name);

class ClusterLayout {
 public:
  ClusterLayout(std::string dataDir, std::string namespaceName, std::string name);

  const std::string& root() const { return root_; }  // DATA_DIR/NAMESPACE/NAME
  std::string node(int index) const;
  std::string archive() const { return root_ + "/archive"; }
  std::string backups() const { return root_ + "/backups"; }
  std::string logs() const { return root_ + "/logs"; }
  std::string trash() const { return root_ + "/trash"; }
  std::string log(int index) const;
  std::string namespaceDir() const { return namespaceDir_; }

 private:
  std::string namespaceDir_;
  std::string root_;
};

// Where the local engine keeps its clusters when --data-dir is not given: beside the state file (FILE.data);
// without one under $XDG_STATE_HOME (else ~/.local/state), or /var/lib for root, whose home directory the
// servers' user cannot enter.
std::string defaultDataDirectory(const std::string& stateFile, const std::string& xdgStateHome,
                                 const std::string& home, bool root);

// The directory of every server's Unix socket under a data directory.
std::string socketDirectory(const std::string& dataDir);
// The socket directory of the servers run by the system user `user` (only root runs servers as several).
std::string socketDirectory(const std::string& dataDir, const std::string& user);

}  // namespace vexa::sandbox
