/*
 * Builds, on the first call, the table that ties each VexaConfig member to its lower-case key, and
 * returns that same static object from then on, so references to it stay valid.
 */
#include "cli/pkg/cmdline/settings.h"

namespace vexa::cmdline {

const codec::RecordInfo& VexaConfig::schema() {
  static const codec::RecordInfo info{
      "VexaConfig",
      {
          codec::field<&VexaConfig::APIServerURL>("apiserverurl"),
          codec::field<&VexaConfig::CaCert>("cacert"),
          codec::field<&VexaConfig::ClientCert>("clientcert"),
          codec::field<&VexaConfig::ClientKey>("clientkey"),
          codec::field<&VexaConfig::Namespace>("namespace"),
          codec::field<&VexaConfig::CredentialPassphrase>("credentialpassphrase"),
      }};
  return info;
}

}  // namespace vexa::cmdline
