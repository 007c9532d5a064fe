#pragma once

// The work behind the run handlers. A handler checks its argument words and hands over here; each call
// returns the exit status of the run (0 when the operation ran to its end).

#include <optional>
#include <string>
#include <vector>

#include "cli/pkg/cmdline/options.h"

namespace vexa::cmdline {

using Words = std::vector<std::string>;

class Operations {
 public:
  virtual ~Operations() = default;

  // Reads the manifest and writes its values back into the options; a status ends the run.
  virtual std::optional<int> loadManifestFile(CreateOptions& options) = 0;
  virtual int createCluster(const Words& arguments, const CreateOptions& options) = 0;
  virtual int deleteCluster(const Words& arguments, const DeleteOptions& options) = 0;
  virtual int scaleCluster(const Words& arguments, const ScaleOptions& options) = 0;
  virtual int backupCluster(const Words& arguments, const BackupOptions& options) = 0;
  virtual int restoreCluster(const Words& arguments, const RestoreOptions& options) = 0;
  virtual int showCluster(const Words& arguments, const ShowOptions& options) = 0;
  virtual int showBackups(const Words& arguments) = 0;
  virtual int showVersion() = 0;
};

}  // namespace vexa::cmdline
