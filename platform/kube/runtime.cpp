/*
 * Implements the scheme as one sorted map from group, version and kind to a prototype object, or
 * to null for a kind known by name only. New() copies the prototype.
 */
#include "platform/kube/runtime.h"

#include <string_view>

namespace vexa::kube {

void Scheme::AddKnownTypeWithName(const GroupVersionKind& gvk, const Object& object) {
  // Assignment replaces an earlier entry, be it a prototype or a bare name.
  kinds_[gvk] = object.DeepCopyObject();
}

// try_emplace leaves an existing entry alone, so a bare name never displaces a prototype.
void Scheme::AddKindName(const GroupVersionKind& gvk) { kinds_.try_emplace(gvk); }

bool Scheme::Recognizes(const GroupVersionKind& gvk) const { return kinds_.contains(gvk); }

std::vector<std::string> Scheme::KnownTypes(const GroupVersion& gv) const {
  std::vector<std::string> names;
  // The empty kind sorts before all others, so the search lands on the group-version's first key,
  // and the loop ends at the first key of another.
  for (auto it = kinds_.lower_bound({gv.Group, gv.Version, ""});
       it != kinds_.end() && it->first.GroupVersion() == gv; ++it) {
    names.push_back(it->first.Kind);
  }
  return names;
}

std::unique_ptr<Object> Scheme::New(const GroupVersionKind& gvk) const {
  const auto found = kinds_.find(gvk);
  if (found == kinds_.end() || !found->second) return nullptr;
  return found->second->DeepCopyObject();
}

GroupVersion UnversionedGroupVersion() { return {"", "v1"}; }

void AddStandardMetaKinds(Scheme& scheme, const GroupVersion& gv) {
  scheme.AddKindName(gv.WithKind("WatchEvent"));
  scheme.AddKindName(GroupVersion{gv.Group, std::string(kInternalVersion)}.WithKind("WatchEvent"));
  for (const std::string_view kind : {"ListOptions", "ExportOptions", "GetOptions", "DeleteOptions"}) {
    scheme.AddKindName(gv.WithKind(std::string(kind)));
  }
  const GroupVersion unversioned = UnversionedGroupVersion();
  for (const std::string_view kind :
       {"Status", "APIVersions", "APIGroupList", "APIGroup", "APIResourceList"}) {
    scheme.AddKindName(unversioned.WithKind(std::string(kind)));
  }
}

SchemeError SchemeBuilder::AddToScheme(Scheme& scheme) const {
  for (const SchemeFunction& function : functions_) {
    // Tests for presence, so even an empty error text stops the run. Earlier registrations stay in
    // the scheme.
    if (SchemeError error = function(scheme)) return error;
  }
  return std::nullopt;
}

}  // namespace vexa::kube
