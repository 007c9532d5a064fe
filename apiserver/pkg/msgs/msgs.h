#pragma once

// The messages exchanged with the apiserver: one request per command, posted as a JSON body, and the two
// responses. Message keys are the capitalised field names; only the sections under a create request's Spec
// carry the lower-case keys of the cluster records. The shared parts (RequestHeader, Status, Credentials) are
// embedded: their members sit at the message's own level, at the part's position. An embedded member is named
// as its part, so its type is written qualified. Every member has an initialiser so that designated
// initialisers may leave members out.

#include <cstdint>
#include <string>

#include "operator/pkg/apis/kvr/v1/types.h"
#include "platform/codec/schema.h"

namespace vexa::msgs {

// Also sent by itself to list a cluster's backups.
struct RequestHeader {
  std::string Name{};
  std::string Namespace{};

  bool operator==(const RequestHeader&) const = default;
  static const codec::RecordInfo& schema();
};

struct CreateSpec {
  kvr::v1::VexaDatabaseSpec Database{};
  kvr::v1::VexaQueryRouterSpec QueryRouter{};
  kvr::v1::VexaBackupSpec Backup{};
  kvr::v1::VexaPersistence Persistence{};  // never filled by the client
  kvr::v1::VexaResources Resources{};      // never filled by the client

  bool operator==(const CreateSpec&) const = default;
  static const codec::RecordInfo& schema();
};

// The create, delete and scale requests hold Name and Namespace themselves; on the wire that is the same as
// an embedded header.
struct CreateClusterRequest {
  std::string Name{};
  std::string Namespace{};
  CreateSpec Spec{};

  bool operator==(const CreateClusterRequest&) const = default;
  static const codec::RecordInfo& schema();
};

struct DeleteClusterRequest {
  std::string Name{};
  std::string Namespace{};
  bool DeleteData = false;

  bool operator==(const DeleteClusterRequest&) const = default;
  static const codec::RecordInfo& schema();
};

struct ScaleClusterRequest {
  std::string Name{};
  std::string Namespace{};
  std::int32_t StandbyCount = 0;

  bool operator==(const ScaleClusterRequest&) const = default;
  static const codec::RecordInfo& schema();
};

struct RestoreClusterRequest {
  msgs::RequestHeader RequestHeader{};
  std::string RestoreFile{};
  std::string BackupId{};
  std::string RestoreTimestamp{};

  bool operator==(const RestoreClusterRequest&) const = default;
  static const codec::RecordInfo& schema();
};

struct ShowClusterRequest {
  msgs::RequestHeader RequestHeader{};
  std::string OutputFormat{};
  bool GetCredentials = false;
  bool SuppressLogs = false;

  bool operator==(const ShowClusterRequest&) const = default;
  static const codec::RecordInfo& schema();
};

struct BackupClusterRequest {
  msgs::RequestHeader RequestHeader{};
  std::string Method{};
  std::string Schedule{};
  bool CompressBackup = false;
  std::int64_t NumBackupsToKeep = 0;

  bool operator==(const BackupClusterRequest&) const = default;
  static const codec::RecordInfo& schema();
};

// Code "ok" is success; any other text, the empty one included, is a failure described by Msg.
struct Status {
  std::string Code{};
  std::string Msg{};

  bool operator==(const Status&) const = default;
  static const codec::RecordInfo& schema();
};

// Sealed monitoring credentials; absent or empty when the apiserver sent none.
struct Credentials {
  codec::Bytes Username{};
  codec::Bytes Password{};

  bool operator==(const Credentials&) const = default;
  static const codec::RecordInfo& schema();
};

struct ClusterResponse {
  codec::TextList Results{};
  msgs::Status Status{};
  msgs::Credentials Credentials{};

  bool operator==(const ClusterResponse&) const = default;
  static const codec::RecordInfo& schema();
};

struct VersionResponse {
  std::string Version{};
  msgs::Status Status{};

  bool operator==(const VersionResponse&) const = default;
  static const codec::RecordInfo& schema();
};

}  // namespace vexa::msgs
