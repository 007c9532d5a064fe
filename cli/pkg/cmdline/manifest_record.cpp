/*
 * Ties the manifest's top-level keys database, queryrouter and backup to the members of
 * InputManifest, in one table built on the first call and shared by later ones.
 */
#include "cli/pkg/cmdline/manifest_record.h"

namespace vexa::cmdline {

const codec::RecordInfo& InputManifest::schema() {
  static const codec::RecordInfo info{"InputManifest",
                                      {
                                          codec::field<&InputManifest::DatabaseSpec>("database"),
                                          codec::field<&InputManifest::QueryRouterSpec>("queryrouter"),
                                          codec::field<&InputManifest::BackupSpec>("backup"),
                                      }};
  return info;
}

}  // namespace vexa::cmdline
