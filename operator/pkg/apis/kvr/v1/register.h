#pragma once

// The group-version of the cluster resource kinds and their registration in a scheme. The command-line client
// never registers them; they are here for components that talk to Kubernetes directly.

#include "platform/kube/meta.h"
#include "platform/kube/runtime.h"

namespace vexa::kvr::v1 {

inline const kube::GroupVersion SchemeGroupVersion{"vexa.example.com", "v1"};

// Registers VexaCluster and VexaClusterList, and the platform's standard meta kinds, for SchemeGroupVersion.
kube::SchemeError addKnownTypes(kube::Scheme& scheme);

// The registration functions of this group-version: addKnownTypes alone.
extern const kube::SchemeBuilder SchemeBuilder;

// Runs SchemeBuilder on the scheme; the first error, or none.
kube::SchemeError AddToScheme(kube::Scheme& scheme);

}  // namespace vexa::kvr::v1
