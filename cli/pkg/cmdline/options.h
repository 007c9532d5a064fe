#pragma once

// The option variables bound to the flags, one record per command, with their defaults.

#include <cstdint>
#include <string>

#include "cli/pkg/cmdline/manifest_record.h"

namespace vexa::cmdline {

// Inherited by every command; the configuration hook writes the resolved values back into them.
struct GlobalOptions {
  std::string Namespace{};
  std::string APIServerURL{};
  std::string APIServerCaCert{};
  std::string APIServerClientKey{};
  std::string APIServerClientCert{};
  bool DebugFlag = false;
};

struct BackupOptions {
  std::string BackupMethod = "krel";
  std::string BackupSchedule{};
  std::int64_t NumBackupsToKeep = 2;
};

struct CreateOptions {
  std::string manifestFilePath{};
  std::string KVRImage{};
  std::string KVRImageTag{};
  std::int64_t InputStandbyCount = 0;
  bool RestoreData = false;
  bool UsePgRestore = false;
  std::string FromBackupFile{};
  // Not a flag: the file manifestFilePath names, as the manifest step read it and applied the flags to it.
  // The request is made from it.
  InputManifest inputManifest{};
};

struct DeleteOptions {
  bool DeleteData = false;
};

struct RestoreOptions {
  std::string BackupId{};
  std::string RestoreTimestamp{};
};

struct ScaleOptions {
  // -1 stands for a count that was not given.
  std::int64_t DesiredStandbyCount = -1;
};

struct ShowOptions {
  std::string OutputFormat = "yaml";
};

struct Options {
  GlobalOptions global;
  BackupOptions backup;
  CreateOptions create;
  DeleteOptions remove;
  RestoreOptions restore;
  ScaleOptions scale;
  ShowOptions show;
};

}  // namespace vexa::cmdline
