#pragma once

// The sections that describe a database cluster. The same records travel in the manifest, in the create
// request and in the cluster resource, so each field has one key for JSON and YAML alike. The on/off settings
// of the database section are text on purpose: the operator owns their vocabulary, and only the exact text
// "Yes" counts as on. Every member has an initialiser so that designated initialisers may leave members out.
//
// The cluster resource (VexaCluster, listed by VexaClusterList) carries the sections as its spec, the
// database, query router and backup sections each wrapped in a record whose one field repeats the section's
// key.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec/schema.h"
#include "platform/kube/meta.h"
#include "platform/kube/runtime.h"

namespace vexa::kvr::v1 {

struct VexaDatabaseSpec {
  std::string Image{};
  std::string ImageTag{};
  std::int32_t StandbyCount = 0;
  std::string Name{};
  std::string User{};
  std::string Password{};
  std::string CorvanPassword{};
  std::string ReplUser{};
  std::string ReplPassword{};
  std::int32_t PgPort = 0;
  std::string LocaleParameter{};
  std::string Nameserver{};
  std::string EnableHAMode{};
  std::string EnableArchiveMode{};
  std::string EnableMonitorMode{};
  std::string InitdbOpts{};
  std::string ReuseDataVolume{};
  std::string FromBackupFile{};
  std::string RestoreTimestamp{};
  std::string RestoreDir{};
  std::string RestoreBackupId{};
  bool RestoreData = false;
  bool UsePgRestore = false;
  std::string InitConfigmapVolume{};
  std::string DebugMode{};

  bool operator==(const VexaDatabaseSpec&) const = default;
  static const codec::RecordInfo& schema();
};

struct VexaQueryRouterSpec {
  bool Enabled = false;
  std::string DebugMode{};

  bool operator==(const VexaQueryRouterSpec&) const = default;
  static const codec::RecordInfo& schema();
};

struct VexaBackupSpec {
  bool Enabled = false;
  std::string NumBackupsToKeep{};  // a count, but carried as text
  std::string Schedule{};

  bool operator==(const VexaBackupSpec&) const = default;
  static const codec::RecordInfo& schema();
};

struct VexaPersistence {
  bool Enabled = false;
  codec::TextList AccessModes{};  // absent unless given, which is written as null
  std::string StorageClass{};
  std::string Size{};

  bool operator==(const VexaPersistence&) const = default;
  static const codec::RecordInfo& schema();
};

// Processor and memory quantities, as the text the operator understands.
struct VexaResourceList {
  std::string CPU{};
  std::string Memory{};

  bool operator==(const VexaResourceList&) const = default;
  static const codec::RecordInfo& schema();
};

struct VexaResources {
  VexaResourceList Limits{};
  VexaResourceList Requests{};

  bool operator==(const VexaResources&) const = default;
  static const codec::RecordInfo& schema();
};

// The wrappers of the resource's spec: the database image lies at spec.database.database.image.
struct VexaDatabase {
  VexaDatabaseSpec Spec{};

  bool operator==(const VexaDatabase&) const = default;
  static const codec::RecordInfo& schema();
};

struct VexaQueryRouter {
  VexaQueryRouterSpec Spec{};

  bool operator==(const VexaQueryRouter&) const = default;
  static const codec::RecordInfo& schema();
};

struct VexaBackup {
  VexaBackupSpec Spec{};

  bool operator==(const VexaBackup&) const = default;
  static const codec::RecordInfo& schema();
};

// The wanted state of a cluster.
struct VexaClusterSpec {
  std::string Namespace{};
  std::string Name{};
  VexaDatabase Database{};
  VexaQueryRouter QueryRouter{};
  VexaBackup Backup{};
  VexaPersistence Persistence{};
  VexaResources Resources{};

  bool operator==(const VexaClusterSpec&) const = default;
  static const codec::RecordInfo& schema();
};

// The state a cluster is in. Its values belong to the operator; a type of its own keeps it apart from the
// other texts of a resource.
struct VexaClusterState : codec::StrongText<VexaClusterState> {
  using StrongText::StrongText;
};

// The observed state of a cluster; always written, as {} when both members are empty.
struct VexaClusterStatus {
  VexaClusterState State{};
  std::string Message{};

  bool operator==(const VexaClusterStatus&) const = default;
  static const codec::RecordInfo& schema();
};

// A database cluster as a resource: kind and API version at the top level, then metadata, spec and status.
class VexaCluster : public kube::Object, public kube::ObjectMetaAccessors<VexaCluster> {
 public:
  kube::TypeMeta TypeMeta{};
  kube::ObjectMeta ObjectMeta{};
  VexaClusterSpec Spec{};
  VexaClusterStatus Status{};

  // Copies this resource into one the caller provides.
  void DeepCopyInto(VexaCluster& out) const;
  std::unique_ptr<kube::Object> DeepCopyObject() const override;
  kube::TypeMeta& GetObjectKind() override { return TypeMeta; }
  const kube::TypeMeta& GetObjectKind() const override { return TypeMeta; }

  bool operator==(const VexaCluster& other) const {
    return TypeMeta == other.TypeMeta && ObjectMeta == other.ObjectMeta && Spec == other.Spec &&
           Status == other.Status;
  }
  static const codec::RecordInfo& schema();
};

class VexaClusterList : public kube::Object, public kube::ListMetaAccessors<VexaClusterList> {
 public:
  kube::TypeMeta TypeMeta{};
  kube::ListMeta ListMeta{};
  std::optional<std::vector<VexaCluster>> Items{};  // absent is written as null, empty as []

  void DeepCopyInto(VexaClusterList& out) const;
  std::unique_ptr<kube::Object> DeepCopyObject() const override;
  kube::TypeMeta& GetObjectKind() override { return TypeMeta; }
  const kube::TypeMeta& GetObjectKind() const override { return TypeMeta; }

  bool operator==(const VexaClusterList& other) const {
    return TypeMeta == other.TypeMeta && ListMeta == other.ListMeta && Items == other.Items;
  }
  static const codec::RecordInfo& schema();
};

}  // namespace vexa::kvr::v1
