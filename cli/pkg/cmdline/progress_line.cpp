/*
 * Builds each announcement as a string from the request alone and prints nothing itself, so the
 * caller chooses the stream and the moment.
 */
#include "cli/pkg/cmdline/progress_line.h"

namespace vexa::cmdline {

std::string progressLine(const msgs::CreateClusterRequest& request) {
  const kvr::v1::VexaDatabaseSpec& database = request.Spec.Database;
  std::string line = "Creating cluster [" + request.Name + "] in namespace [" + request.Namespace + "]";
  // Zero and negative counts add nothing; 2 adds " with master and [2] standbys".
  if (database.StandbyCount > 0)
    line += " with master and [" + std::to_string(database.StandbyCount) + "] standbys";
  // One source of data at the most, the first that is asked for.
  if (database.RestoreData) {
    line += " using restored data";
  } else if (database.UsePgRestore) {
    line += " using pg_restore";
  } else if (!database.FromBackupFile.empty()) {
    // The file's name is left out of the line.
    line += " from backup file";
  }
  return line + " ...\n";
}

std::string progressLine(const msgs::DeleteClusterRequest& request) {
  return "Deleting cluster [" + request.Name + "] in namespace [" + request.Namespace + "] ...\n";
}

}  // namespace vexa::cmdline
