#include "cli/pkg/cmdline/cluster.h"

namespace vexa::cmdline {

std::optional<int> ClusterOperations::loadManifestFile(CreateOptions&) { return std::nullopt; }

}  // namespace vexa::cmdline
