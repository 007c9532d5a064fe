#pragma once

// The manifest file for cluster creation. It has no persistence or resources section: such keys in a manifest
// match no field and are skipped, so they never reach the request.

#include "operator/pkg/apis/kvr/v1/types.h"
#include "platform/codec/schema.h"

namespace vexa::cmdline {

struct InputManifest {
  kvr::v1::VexaDatabaseSpec DatabaseSpec{};
  kvr::v1::VexaQueryRouterSpec QueryRouterSpec{};
  kvr::v1::VexaBackupSpec BackupSpec{};

  bool operator==(const InputManifest&) const = default;
  static const codec::RecordInfo& schema();
};

}  // namespace vexa::cmdline
