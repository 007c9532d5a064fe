// The manifest step of cluster creation: the manifest file into the create options, the command-line
// overrides, and the checks that must pass before anything is sent.

#include <variant>

#include "cli/pkg/cmdline/cluster.h"
#include "cli/pkg/cmdline/exit_status.h"
#include "platform/codec/yaml.h"
#include "platform/system/files.h"

namespace vexa::cmdline {

std::optional<int> ClusterOperations::loadManifestFile(CreateOptions& options) {
  std::ostream& out = environment_.out;
  const auto contents = system::readWholeFile(options.manifestFilePath, environment_.workingDirectory());
  if (const auto* error = std::get_if<system::FileError>(&contents)) {
    log::writeFatalLine(environment_.err, environment_.clock, "error: " + error->text);
    return kExitRunFailed;
  }
  // A manifest the reader rejects is not sent half-read: that would skip the image, tag and HA checks.
  if (auto error = codec::readYaml(std::get<std::string>(contents), options.inputManifest)) {
    out << "err: " << *error << '\n';
    return kExitRunFailed;
  }
  kvr::v1::VexaDatabaseSpec& database = options.inputManifest.DatabaseSpec;

  if (!options.KVRImage.empty()) {
    database.Image = options.KVRImage;
  } else if ((options.KVRImage = database.Image).empty()) {
    out << "Error: VEXA Image not supplied.\n";
    return kExitMissingValue;
  }
  if (!options.KVRImageTag.empty()) {
    database.ImageTag = options.KVRImageTag;
  } else if ((options.KVRImageTag = database.ImageTag).empty()) {
    out << "Error: VEXA Image Tag not supplied.\n";
    return kExitMissingValue;
  }

  // Refused rather than cut to its low bits.
  if (!standbyCountFits(options.InputStandbyCount)) return kExitMissingValue;
  if (options.InputStandbyCount > 0) {
    database.StandbyCount = static_cast<std::int32_t>(options.InputStandbyCount);
  } else {
    options.InputStandbyCount = database.StandbyCount;
  }
  if (database.EnableHAMode == "Yes" && options.InputStandbyCount < 2) {
    out << "Error: At least 2 standbys are required when HA mode is enabled.\n";
    return kExitMissingValue;
  }

  // The restore options always come from the command line.
  database.RestoreData = options.RestoreData;
  database.UsePgRestore = options.UsePgRestore;
  database.FromBackupFile = options.FromBackupFile;
  return std::nullopt;
}

}  // namespace vexa::cmdline
