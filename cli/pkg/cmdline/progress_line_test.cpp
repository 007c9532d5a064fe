// The progress lines of create and delete: the standbys and the source of the data, at most one of them.

#include "cli/pkg/cmdline/progress_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace vexa::cmdline {
namespace {

// Each row fills a fresh request and compares the whole line, so spacing, brackets and the final
// newline are checked too.
TEST(ProgressLine, CreateNamesStandbysAndTheFirstDataSource) {
  struct Case {
    std::int32_t standbys;
    bool restoreData;
    bool pgRestore;
    std::string backupFile;
    std::string line;
  };
  // The row with -1 expects the same line as 0. The row with both flags and a file set must name
  // only the restored data, and the next one, without that flag, falls through to pg_restore.
  const Case cases[] = {
      {0, false, false, "", "Creating cluster [db1] in namespace [vexa] ...\n"},
      {-1, false, false, "", "Creating cluster [db1] in namespace [vexa] ...\n"},
      {2, false, false, "", "Creating cluster [db1] in namespace [vexa] with master and [2] standbys ...\n"},
      {1, true, true, "f",
       "Creating cluster [db1] in namespace [vexa] with master and [1] standbys using restored data ...\n"},
      {0, false, true, "f", "Creating cluster [db1] in namespace [vexa] using pg_restore ...\n"},
      {0, false, false, "f", "Creating cluster [db1] in namespace [vexa] from backup file ...\n"},
  };
  for (const auto& c : cases) {
    // Adds the expected line to a failure message, which tells the rows apart.
    SCOPED_TRACE(c.line);
    msgs::CreateClusterRequest request{.Name = "db1", .Namespace = "vexa"};
    request.Spec.Database.StandbyCount = c.standbys;
    request.Spec.Database.RestoreData = c.restoreData;
    request.Spec.Database.UsePgRestore = c.pgRestore;
    request.Spec.Database.FromBackupFile = c.backupFile;
    EXPECT_EQ(progressLine(request), c.line);
  }
  // The delete line has no branches, so one case covers it.
  EXPECT_EQ(progressLine(msgs::DeleteClusterRequest{.Name = "db1", .Namespace = "vexa"}),
            "Deleting cluster [db1] in namespace [vexa] ...\n");
}

}  // namespace
}  // namespace vexa::cmdline
