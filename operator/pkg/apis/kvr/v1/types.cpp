/*
 * Describes each record to the codec: a schema() function lists the members with the keys they
 * have in JSON and YAML, and the descriptions nest, from the cluster or its list down to the
 * single sections. The codec reads and writes through these lists, so a member that is not listed
 * is neither read nor written. Renaming a key makes existing documents lose that value without an
 * error, since keys that match nothing are passed over.
 */
#include "operator/pkg/apis/kvr/v1/types.h"

namespace vexa::kvr::v1 {

// Field order is the order of writing and of the case-insensitive key search; pgport is all lower case.
const codec::RecordInfo& VexaDatabaseSpec::schema() {
  using S = VexaDatabaseSpec;
  // A function-local static is built once, on the first call, and C++ guarantees that single
  // construction even when threads race to it. It lives until the program ends, so callers may
  // hold on to the returned reference.
  static const codec::RecordInfo info{"VexaDatabaseSpec",
                                      {
                                          codec::field<&S::Image>("image"),
                                          codec::field<&S::ImageTag>("imageTag"),
                                          codec::field<&S::StandbyCount>("standbyCount"),
                                          codec::field<&S::Name>("name"),
                                          codec::field<&S::User>("user"),
                                          codec::field<&S::Password>("password"),
                                          codec::field<&S::CorvanPassword>("corvanPassword"),
                                          codec::field<&S::ReplUser>("replUser"),
                                          codec::field<&S::ReplPassword>("replPassword"),
                                          codec::field<&S::PgPort>("pgport"),
                                          codec::field<&S::LocaleParameter>("localeParameter"),
                                          codec::field<&S::Nameserver>("nameserver"),
                                          codec::field<&S::EnableHAMode>("enableHAMode"),
                                          codec::field<&S::EnableArchiveMode>("enableArchiveMode"),
                                          codec::field<&S::EnableMonitorMode>("enableMonitorMode"),
                                          codec::field<&S::InitdbOpts>("initdbOpts"),
                                          codec::field<&S::ReuseDataVolume>("reuseDataVolume"),
                                          codec::field<&S::FromBackupFile>("fromBackupFile"),
                                          codec::field<&S::RestoreTimestamp>("restoreTimestamp"),
                                          codec::field<&S::RestoreDir>("restoreDir"),
                                          codec::field<&S::RestoreBackupId>("restoreBackupId"),
                                          codec::field<&S::RestoreData>("restoreData"),
                                          codec::field<&S::UsePgRestore>("usePgRestore"),
                                          codec::field<&S::InitConfigmapVolume>("initConfigmapVolume"),
                                          codec::field<&S::DebugMode>("debugMode"),
                                      }};
  return info;
}

// Neither field has omitEmpty, so a router section that was not filled is still written, as
// enabled false with an empty debugMode.
const codec::RecordInfo& VexaQueryRouterSpec::schema() {
  static const codec::RecordInfo info{"VexaQueryRouterSpec",
                                      {
                                          codec::field<&VexaQueryRouterSpec::Enabled>("enabled"),
                                          codec::field<&VexaQueryRouterSpec::DebugMode>("debugMode"),
                                      }};
  return info;
}

// numBackupsToKeep maps to a text member: an unquoted 3 in YAML is read as the text 3, and writing
// it as JSON puts it in quotes.
const codec::RecordInfo& VexaBackupSpec::schema() {
  static const codec::RecordInfo info{"VexaBackupSpec",
                                      {
                                          codec::field<&VexaBackupSpec::Enabled>("enabled"),
                                          codec::field<&VexaBackupSpec::NumBackupsToKeep>("numBackupsToKeep"),
                                          codec::field<&VexaBackupSpec::Schedule>("schedule"),
                                      }};
  return info;
}

// accessModes is an optional list without omitEmpty, so an absent list is written as null and the
// key stays.
const codec::RecordInfo& VexaPersistence::schema() {
  static const codec::RecordInfo info{"VexaPersistence",
                                      {
                                          codec::field<&VexaPersistence::Enabled>("enabled"),
                                          codec::field<&VexaPersistence::AccessModes>("accessModes"),
                                          codec::field<&VexaPersistence::StorageClass>("storageClass"),
                                          codec::field<&VexaPersistence::Size>("size"),
                                      }};
  return info;
}

// Both keys are written even when empty, so limits without values give {"cpu":"","memory":""}.
const codec::RecordInfo& VexaResourceList::schema() {
  static const codec::RecordInfo info{"VexaResourceList",
                                      {
                                          codec::field<&VexaResourceList::CPU>("cpu"),
                                          codec::field<&VexaResourceList::Memory>("memory"),
                                      }};
  return info;
}

// Limits and requests share one record type, so a key added to VexaResourceList appears under
// both.
const codec::RecordInfo& VexaResources::schema() {
  static const codec::RecordInfo info{"VexaResources",
                                      {
                                          codec::field<&VexaResources::Limits>("limits"),
                                          codec::field<&VexaResources::Requests>("requests"),
                                      }};
  return info;
}

// The one key repeats the key that VexaClusterSpec gives this wrapper. That puts the image at
// database.database.image below spec, whereas the manifest has the database fields directly in its
// section.
const codec::RecordInfo& VexaDatabase::schema() {
  static const codec::RecordInfo info{"VexaDatabase", {codec::field<&VexaDatabase::Spec>("database")}};
  return info;
}

// The key is all lower case here and in VexaClusterSpec; both must stay alike for the path
// spec.queryrouter.queryrouter to hold.
const codec::RecordInfo& VexaQueryRouter::schema() {
  static const codec::RecordInfo info{"VexaQueryRouter",
                                      {codec::field<&VexaQueryRouter::Spec>("queryrouter")}};
  return info;
}

const codec::RecordInfo& VexaBackup::schema() {
  static const codec::RecordInfo info{"VexaBackup", {codec::field<&VexaBackup::Spec>("backup")}};
  return info;
}

// Only the database, query router and backup sections go through wrappers; persistence and
// resources hold their fields directly, so the size is at spec.persistence.size.
const codec::RecordInfo& VexaClusterSpec::schema() {
  using S = VexaClusterSpec;
  static const codec::RecordInfo info{"VexaClusterSpec",
                                      {
                                          codec::field<&S::Namespace>("namespace"),
                                          codec::field<&S::Name>("name"),
                                          codec::field<&S::Database>("database"),
                                          codec::field<&S::QueryRouter>("queryrouter"),
                                          codec::field<&S::Backup>("backup"),
                                          codec::field<&S::Persistence>("persistence"),
                                          codec::field<&S::Resources>("resources"),
                                      }};
  return info;
}

// omitEmpty drops a member whose text is empty. With only the state creating set, the result is
// {"state":"creating"}; with neither set it is {}.
const codec::RecordInfo& VexaClusterStatus::schema() {
  static const codec::RecordInfo info{
      "VexaClusterStatus",
      {
          codec::field<&VexaClusterStatus::State>("state", codec::omitEmpty),
          codec::field<&VexaClusterStatus::Message>("message", codec::omitEmpty),
      }};
  return info;
}

// Embedding puts the kind and API version beside metadata, spec and status instead of under a key
// of their own. The status field has no omitEmpty, so its key remains even when it holds nothing.
const codec::RecordInfo& VexaCluster::schema() {
  static const codec::RecordInfo info{"VexaCluster",
                                      {
                                          codec::embedded<&VexaCluster::TypeMeta>(),
                                          codec::field<&VexaCluster::ObjectMeta>("metadata"),
                                          codec::field<&VexaCluster::Spec>("spec"),
                                          codec::field<&VexaCluster::Status>("status"),
                                      }};
  return info;
}

// Laid out like the single resource, but metadata is the list's own record. An absent Items is
// written as null and an empty one as []; leaving empty items out would erase that difference.
const codec::RecordInfo& VexaClusterList::schema() {
  static const codec::RecordInfo info{"VexaClusterList",
                                      {
                                          codec::embedded<&VexaClusterList::TypeMeta>(),
                                          codec::field<&VexaClusterList::ListMeta>("metadata"),
                                          codec::field<&VexaClusterList::Items>("items"),
                                      }};
  return info;
}

}  // namespace vexa::kvr::v1
