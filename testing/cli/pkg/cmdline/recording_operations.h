#pragma once

// A test double for Operations: remembers every call with its words and a copy of the options it was given,
// and answers with statuses the test picks.

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/pkg/cmdline/operations.h"
#include "cli/pkg/cmdline/options.h"

namespace vexa::cmdline {

class RecordingOperations final : public Operations {
 public:
  using RecordedOptions = std::variant<std::monostate, CreateOptions, DeleteOptions, ScaleOptions,
                                       BackupOptions, RestoreOptions, ShowOptions>;
  struct Call {
    std::string operation;
    Words arguments;
    RecordedOptions options;
  };

  std::vector<Call> calls;
  // What every operation returns.
  int status = 0;
  // What loadManifestFile returns; a status ends the run before createCluster.
  std::optional<int> manifestStatus;
  // Lets a test play the manifest reader, which writes its values into the options.
  std::function<void(CreateOptions&)> onLoadManifest;

  std::optional<int> loadManifestFile(CreateOptions& options) override {
    if (onLoadManifest) onLoadManifest(options);
    calls.push_back({"loadManifestFile", {}, options});
    return manifestStatus;
  }
  int createCluster(const Words& arguments, const CreateOptions& options) override {
    return record("createCluster", arguments, options);
  }
  int deleteCluster(const Words& arguments, const DeleteOptions& options) override {
    return record("deleteCluster", arguments, options);
  }
  int scaleCluster(const Words& arguments, const ScaleOptions& options) override {
    return record("scaleCluster", arguments, options);
  }
  int backupCluster(const Words& arguments, const BackupOptions& options) override {
    return record("backupCluster", arguments, options);
  }
  int restoreCluster(const Words& arguments, const RestoreOptions& options) override {
    return record("restoreCluster", arguments, options);
  }
  int showCluster(const Words& arguments, const ShowOptions& options) override {
    return record("showCluster", arguments, options);
  }
  int showBackups(const Words& arguments) override { return record("showBackups", arguments, {}); }
  int showVersion() override { return record("showVersion", {}, {}); }

 private:
  int record(std::string operation, const Words& arguments, RecordedOptions options) {
    calls.push_back({std::move(operation), arguments, std::move(options)});
    return status;
  }
};

}  // namespace vexa::cmdline
