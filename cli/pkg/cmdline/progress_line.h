#pragma once

// The lines that announce a create or a delete on standard output before the request is sent, so that a call
// that then waits or fails is seen to have been made.

#include <string>

#include "apiserver/pkg/msgs/msgs.h"

namespace vexa::cmdline {

// "Creating cluster [NAME] in namespace [NS]", the standbys and the source of the data when given, " ...\n".
std::string progressLine(const msgs::CreateClusterRequest& request);
// "Deleting cluster [NAME] in namespace [NS] ...\n".
std::string progressLine(const msgs::DeleteClusterRequest& request);

}  // namespace vexa::cmdline
