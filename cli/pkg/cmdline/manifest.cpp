// The manifest step of cluster creation: the manifest file, the command-line overrides and the checks that
// must pass before anything is sent.

#include <limits>
#include <variant>

#include "cli/pkg/cmdline/cluster.h"
#include "platform/codec/yaml.h"
#include "platform/system/files.h"

namespace vexa::cmdline {
namespace {

constexpr int kUnreadableManifest = 1;
constexpr int kRejectedManifest = 1;
constexpr int kMissingValue = 255;

}  // namespace

std::optional<int> ClusterOperations::loadManifestFile(CreateOptions& options) {
  std::ostream& out = environment_.out;
  const auto contents = system::readWholeFile(options.manifestFilePath, environment_.workingDirectory());
  if (const auto* error = std::get_if<system::FileError>(&contents)) {
    log::writeFatalLine(environment_.err, environment_.clock, "error: " + error->text);
    return kUnreadableManifest;
  }
  // A manifest the reader rejects is not sent half-read: that would skip the image, tag and HA checks.
  if (auto error = codec::readYaml(std::get<std::string>(contents), inputManifest_)) {
    out << "err: " << *error << '\n';
    return kRejectedManifest;
  }
  kvr::v1::VexaDatabaseSpec& database = inputManifest_.DatabaseSpec;

  if (!options.KVRImage.empty()) {
    database.Image = options.KVRImage;
  } else if ((options.KVRImage = database.Image).empty()) {
    out << "Error: VEXA Image not supplied.\n";
    return kMissingValue;
  }
  if (!options.KVRImageTag.empty()) {
    database.ImageTag = options.KVRImageTag;
  } else if ((options.KVRImageTag = database.ImageTag).empty()) {
    out << "Error: VEXA Image Tag not supplied.\n";
    return kMissingValue;
  }

  // The count field has 32 bits; a larger count is refused rather than cut to its low bits.
  if (options.InputStandbyCount > std::numeric_limits<std::int32_t>::max() ||
      options.InputStandbyCount < std::numeric_limits<std::int32_t>::min()) {
    out << "Error: Standby count out of range.\n";
    return kMissingValue;
  }
  if (options.InputStandbyCount > 0) {
    database.StandbyCount = static_cast<std::int32_t>(options.InputStandbyCount);
  } else {
    options.InputStandbyCount = database.StandbyCount;
  }
  if (database.EnableHAMode == "Yes" && options.InputStandbyCount < 2) {
    out << "Error: At least 2 standbys are required when HA mode is enabled.\n";
    return kMissingValue;
  }

  // The restore options always come from the command line.
  database.RestoreData = options.RestoreData;
  database.UsePgRestore = options.UsePgRestore;
  database.FromBackupFile = options.FromBackupFile;
  return std::nullopt;
}

}  // namespace vexa::cmdline
