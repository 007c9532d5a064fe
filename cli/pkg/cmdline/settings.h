#pragma once

// The settings file in the working directory. Every field is text; the empty text means "not set", so that a
// flag or an environment variable can still supply the value.

#include <string>

#include "platform/codec/schema.h"

namespace vexa::cmdline {

struct VexaConfig {
  std::string APIServerURL{};
  std::string CaCert{};
  std::string ClientCert{};
  std::string ClientKey{};
  std::string Namespace{};
  std::string CredentialPassphrase{};

  bool operator==(const VexaConfig&) const = default;
  static const codec::RecordInfo& schema();
};

}  // namespace vexa::cmdline
