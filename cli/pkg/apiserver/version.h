#pragma once

// The operator's version, asked with a GET of /version.

#include <optional>
#include <string>

#include "apiserver/pkg/msgs/msgs.h"
#include "cli/pkg/apiserver/common.h"
#include "platform/log/logger.h"

namespace vexa::apiserver {

struct VersionResult {
  msgs::VersionResponse response;
  std::optional<std::string> error;
  // The answer arrived and was accepted but did not decode; the error says why. The operation reports that
  // case on a line of its own.
  bool undecodable = false;
};

// On an answer that does not decode, also writes two info lines.
VersionResult ShowVersion(util::HttpClient& httpclient, const std::string& apiServerURL, log::Logger& logger);

}  // namespace vexa::apiserver
