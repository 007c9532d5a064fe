#pragma once

// The sections of a cluster specification. The same records travel in the manifest, in the create request and
// in the cluster resource, so each field has one key for JSON and YAML alike. The on/off settings of the
// database section are text on purpose: the operator owns their vocabulary, and only the exact text "Yes"
// counts as on. Every member has an initialiser so that designated initialisers may leave members out.

#include <cstdint>
#include <string>

#include "platform/codec/schema.h"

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

}  // namespace vexa::kvr::v1
