/*
 * Builds the resource record for a new cluster purely from its arguments and keeps no state, so
 * UIDs stay distinct only if the caller passes a new serial each time.
 */
#include "sandbox/engine/engine_answers.h"

#include <cstdio>

#include "operator/pkg/apis/kvr/v1/register.h"

namespace vexa::sandbox {

kvr::v1::VexaCluster newClusterResource(const msgs::CreateClusterRequest& request, std::uint64_t serial,
                                        std::chrono::system_clock::time_point created) {
  kvr::v1::VexaCluster resource;
  resource.TypeMeta.SetGroupVersionKind(kvr::v1::SchemeGroupVersion.WithKind("VexaCluster"));
  resource.ObjectMeta.Name = request.Name;
  resource.ObjectMeta.Namespace = request.Namespace;
  char uid[40];
  // The serial fills the last group as at least twelve hex digits: 10 ends the UID in
  // 00000000000a.
  std::snprintf(uid, sizeof uid, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(serial));
  resource.ObjectMeta.UID = uid;
  resource.ObjectMeta.CreationTimestamp = codec::Time{std::chrono::floor<std::chrono::seconds>(created)};
  // Name and namespace stand both in the metadata and in the spec, and both copies come from the
  // same request.
  resource.Spec = {.Namespace = request.Namespace,
                   .Name = request.Name,
                   .Database = {request.Spec.Database},
                   .QueryRouter = {request.Spec.QueryRouter},
                   .Backup = {request.Spec.Backup},
                   .Persistence = request.Spec.Persistence,
                   .Resources = request.Spec.Resources};
  return resource;
}

}  // namespace vexa::sandbox
