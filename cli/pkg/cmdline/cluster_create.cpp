#include "cli/pkg/cmdline/cluster.h"

namespace vexa::cmdline {

int ClusterOperations::createCluster(const Words&, const CreateOptions&) { return pending(); }

}  // namespace vexa::cmdline
