/*
 * Eight of the nine operations ignore their arguments and go through one private method, which
 * writes a fixed line to the stream given at construction and returns 1. Loading the manifest is
 * the exception: it prints nothing and returns an empty optional.
 */
#pragma once

// Stands in for the operations until the apiserver client is built: each says so and fails.

#include <ostream>

#include "cli/pkg/cmdline/operations.h"

namespace vexa::cmdline {

class PendingOperations final : public Operations {
 public:
  explicit PendingOperations(std::ostream& out) : out_(out) {}

  // The options stay untouched, so inputManifest keeps its default whatever manifestFilePath
  // names.
  std::optional<int> loadManifestFile(CreateOptions&) override { return std::nullopt; }
  int createCluster(const Words&, const CreateOptions&) override { return pending(); }
  int deleteCluster(const Words&, const DeleteOptions&) override { return pending(); }
  int scaleCluster(const Words&, const ScaleOptions&) override { return pending(); }
  int backupCluster(const Words&, const BackupOptions&) override { return pending(); }
  int restoreCluster(const Words&, const RestoreOptions&) override { return pending(); }
  int showCluster(const Words&, const ShowOptions&) override { return pending(); }
  int showBackups(const Words&) override { return pending(); }
  int showVersion() override { return pending(); }

 private:
  int pending() {
    out_ << "Error: this command is not available in this build yet.\n";
    return 1;
  }
  // Held by reference, not owned: the stream must outlive this object.
  std::ostream& out_;
};

}  // namespace vexa::cmdline
