// Copies of the resource kinds. Every member is a value, so a copy shares nothing with its source: changing
// the labels, owner references, finalizers or access modes of one leaves the other as it was.

#include "operator/pkg/apis/kvr/v1/types.h"

namespace vexa::kvr::v1 {

void VexaCluster::DeepCopyInto(VexaCluster& out) const {
  out.TypeMeta = TypeMeta;
  ObjectMeta.DeepCopyInto(out.ObjectMeta);
  out.Status = Status;
  out.Spec = Spec;
}

std::unique_ptr<kube::Object> VexaCluster::DeepCopyObject() const {
  auto out = std::make_unique<VexaCluster>();
  DeepCopyInto(*out);
  return out;
}

void VexaClusterList::DeepCopyInto(VexaClusterList& out) const {
  out.TypeMeta = TypeMeta;
  ListMeta.DeepCopyInto(out.ListMeta);
  if (!Items) {
    out.Items.reset();
    return;
  }
  out.Items.emplace(Items->size());
  for (std::size_t i = 0; i < Items->size(); ++i) (*Items)[i].DeepCopyInto((*out.Items)[i]);
}

std::unique_ptr<kube::Object> VexaClusterList::DeepCopyObject() const {
  auto out = std::make_unique<VexaClusterList>();
  DeepCopyInto(*out);
  return out;
}

}  // namespace vexa::kvr::v1
