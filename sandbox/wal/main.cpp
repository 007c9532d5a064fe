// vexa-wal: what the database servers run as their archive and restore commands.
//
//   vexa-wal archive SOURCE ARCHIVE_DIR NAME    (archive_command: %p, the archive, %f)
//   vexa-wal restore ARCHIVE_DIR NAME TARGET    (restore_command: the archive, %f, %p)
//
// Status 0 when done; 1 when not (the reason on stderr, which reaches the server's log), and 1 without a word
// when the archive has no file of the name asked for: the normal end of the archive during replay. A restore
// that finds the file but cannot copy it ends with 126, which the server takes as fatal: replay stops there
// instead of ending early and promoting at a point before the one asked for.

#include <cstdio>
#include <string>

#include "sandbox/wal/wal_archive.h"

int main(int argc, char** argv) {
  using namespace vexa::sandbox::wal;
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "archive" && argc == 5) {
    if (auto failure = archiveFile(argv[2], argv[3], argv[4])) {
      std::fprintf(stderr, "vexa-wal: %s\n", failure->c_str());
      return 1;
    }
    return 0;
  }
  if (command == "restore" && argc == 5) {
    std::string reason;
    switch (restoreFile(argv[2], argv[3], argv[4], reason)) {
      case Restored::Copied:
        return 0;
      case Restored::Missing:
        return 1;
      case Restored::Failed:
        std::fprintf(stderr, "vexa-wal: %s\n", reason.c_str());
        return 126;
    }
  }
  std::fprintf(stderr,
               "usage: vexa-wal archive SOURCE ARCHIVE_DIR NAME\n"
               "       vexa-wal restore ARCHIVE_DIR NAME TARGET\n");
  return 2;
}
