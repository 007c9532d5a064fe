/*
 * Puts the cluster kinds into a scheme: AddToScheme goes through SchemeBuilder, which runs
 * addKnownTypes, and that function itself reports no error.
 */
#include "operator/pkg/apis/kvr/v1/register.h"

#include "operator/pkg/apis/kvr/v1/types.h"

namespace vexa::kvr::v1 {

kube::SchemeError addKnownTypes(kube::Scheme& scheme) {
  scheme.AddKnownTypes(SchemeGroupVersion, VexaCluster{}, VexaClusterList{});
  kube::AddStandardMetaKinds(scheme, SchemeGroupVersion);
  return std::nullopt;
}

const kube::SchemeBuilder SchemeBuilder{addKnownTypes};

kube::SchemeError AddToScheme(kube::Scheme& scheme) { return SchemeBuilder.AddToScheme(scheme); }

}  // namespace vexa::kvr::v1
