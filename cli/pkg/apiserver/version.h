#pragma once

// The operator's version, asked with a GET of /version.

#include <optional>
#include <string>

#include "apiserver/pkg/msgs/msgs.h"
#include "cli/pkg/apiserver/common.h"

namespace vexa::apiserver {

struct VersionResult {
  msgs::VersionResponse response;
  std::optional<std::string> error;
};

// On an answer that does not decode, also writes two info lines and an "Error: " line on standard output.
VersionResult ShowVersion(util::HttpClient& httpclient, const std::string& apiServerURL, Io io);

}  // namespace vexa::apiserver
