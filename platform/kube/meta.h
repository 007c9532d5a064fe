/*
 * Declares plain value structs with public fields and defaulted comparisons; those that are
 * written as JSON also have a static schema() that names their fields to the codec. GroupVersion
 * and GroupVersionKind are ordered keys without a schema, and TypeMeta holds the same information
 * as text and converts on demand. ObjectMeta and ListMeta own the data and its accessors, and the
 * setters assign without checking. The two templates at the end forward those accessors from a
 * resource or list to its metadata member.
 */
#pragma once

// The small part of the Kubernetes object model that resources of this system need: group-versions, type
// metadata (kind and API version at the top of an object), object metadata and list metadata. Their JSON
// follows the platform's conventions: members with empty values are left out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/codec/schema.h"

namespace vexa::kube {

using Time = codec::Time;

// The version under which a group's kinds are known inside a process, as opposed to on the wire.
inline constexpr std::string_view kInternalVersion = "__internal";

// WithKind() below returns this type before it is defined, for which a declaration is enough.
// GroupVersion has to be defined first, because GroupVersionKind builds one in an inline method.
struct GroupVersionKind;

struct GroupVersion {
  std::string Group{};  // empty for the core group
  std::string Version{};

  // "group/version", or the version alone for the core group.
  std::string String() const;
  // Takes the kind by value so that a temporary can be moved into the result; group and version
  // are copied, and this object stays as it is.
  GroupVersionKind WithKind(std::string kind) const;

  // Compares Group, then Version, as plain text, so "v10" sorts before "v2". Defaulting this
  // operator also provides ==.
  auto operator<=>(const GroupVersion&) const = default;
};

// "group/version" or "version"; text with more than one slash gives the empty group-version.
GroupVersion ParseGroupVersion(std::string_view apiVersion);

struct GroupVersionKind {
  std::string Group{};
  std::string Version{};
  std::string Kind{};

  // Inside this struct the method hides the type of the same name, so the type has to be written
  // with kube:: in front.
  kube::GroupVersion GroupVersion() const { return {Group, Version}; }

  // The order of the fields is the sort order: group, version, kind. Scheme::KnownTypes depends on
  // it, since it walks the kinds of one group-version as neighbouring keys; with Kind declared
  // first they would be scattered over the map.
  auto operator<=>(const GroupVersionKind&) const = default;
};

// Written at the top level of every object.
struct TypeMeta {
  std::string Kind{};
  // Group and version in joined form, such as "vexa.example.com/v1", or "v1" for the core group.
  // There is no separate copy of the two parts that could disagree with it.
  std::string APIVersion{};

  kube::GroupVersionKind GroupVersionKind() const;
  // Overwrites both fields. Group and version must hold no slash of their own: group "a/b" with
  // version "v1" is stored as "a/b/v1", which reads back as the empty group-version.
  void SetGroupVersionKind(const kube::GroupVersionKind& gvk);

  bool operator==(const TypeMeta&) const = default;
  static const codec::RecordInfo& schema();
};

// The object that owns another; the owned one goes when its controlling owner does.
struct OwnerReference {
  std::string APIVersion{};
  std::string Kind{};
  std::string Name{};
  std::string UID{};
  // Has three states: unset, false and true. Unset is left out of the JSON and does not compare
  // equal to false.
  std::optional<bool> Controller{};
  std::optional<bool> BlockOwnerDeletion{};

  bool operator==(const OwnerReference&) const = default;
  static const codec::RecordInfo& schema();
};

struct Initializer {
  std::string Name{};

  bool operator==(const Initializer&) const = default;
  static const codec::RecordInfo& schema();
};

// Initialisers that still have to act on a new object before it becomes visible.
struct Initializers {
  std::optional<std::vector<Initializer>> Pending{};

  bool operator==(const Initializers&) const = default;
  static const codec::RecordInfo& schema();
};

// Every member is a plain value: a copy never shares a container with its source.
struct ObjectMeta {
  std::string Name{};
  std::string GenerateName{};
  std::string Namespace{};
  std::string SelfLink{};
  std::string UID{};
  std::string ResourceVersion{};
  // Zero counts as empty, so a generation of 0 is not written to JSON.
  std::int64_t Generation = 0;
  // Not optional, unlike the deletion time: a default Time plays the part of "not set" and is left
  // out of the JSON.
  Time CreationTimestamp{};
  std::optional<Time> DeletionTimestamp{};
  // No value and 0 are different settings here and compare unequal.
  std::optional<std::int64_t> DeletionGracePeriodSeconds{};
  codec::TextMap Labels{};
  codec::TextMap Annotations{};
  // An absent list and an empty one compare unequal, yet both are left out of the JSON, so the
  // written text no longer tells them apart.
  std::optional<std::vector<OwnerReference>> OwnerReferences{};
  // The member has the same name as its type, so the type needs the kube:: prefix in this struct.
  std::optional<kube::Initializers> Initializers{};
  codec::TextList Finalizers{};
  std::string ClusterName{};

  // The getters that return references point into this object: the reference shows later changes
  // made by the setter and must not outlive the object.
  const std::string& GetName() const { return Name; }
  // The text setters take their argument by value and move it in, so a temporary is not copied,
  // while a named string is copied once and stays intact for the caller.
  void SetName(std::string name) { Name = std::move(name); }
  const std::string& GetGenerateName() const { return GenerateName; }
  void SetGenerateName(std::string name) { GenerateName = std::move(name); }
  const std::string& GetNamespace() const { return Namespace; }
  void SetNamespace(std::string name) { Namespace = std::move(name); }
  const std::string& GetSelfLink() const { return SelfLink; }
  void SetSelfLink(std::string link) { SelfLink = std::move(link); }
  const std::string& GetUID() const { return UID; }
  void SetUID(std::string uid) { UID = std::move(uid); }
  const std::string& GetResourceVersion() const { return ResourceVersion; }
  void SetResourceVersion(std::string version) { ResourceVersion = std::move(version); }
  std::int64_t GetGeneration() const { return Generation; }
  void SetGeneration(std::int64_t generation) { Generation = generation; }
  const Time& GetCreationTimestamp() const { return CreationTimestamp; }
  void SetCreationTimestamp(Time time) { CreationTimestamp = time; }
  const std::optional<Time>& GetDeletionTimestamp() const { return DeletionTimestamp; }
  // Passing nullopt clears the time again.
  void SetDeletionTimestamp(std::optional<Time> time) { DeletionTimestamp = time; }
  const std::optional<std::int64_t>& GetDeletionGracePeriodSeconds() const {
    return DeletionGracePeriodSeconds;
  }
  void SetDeletionGracePeriodSeconds(std::optional<std::int64_t> seconds) {
    DeletionGracePeriodSeconds = seconds;
  }
  const codec::TextMap& GetLabels() const { return Labels; }
  void SetLabels(codec::TextMap labels) { Labels = std::move(labels); }
  const codec::TextMap& GetAnnotations() const { return Annotations; }
  void SetAnnotations(codec::TextMap annotations) { Annotations = std::move(annotations); }
  const std::optional<std::vector<OwnerReference>>& GetOwnerReferences() const { return OwnerReferences; }
  void SetOwnerReferences(std::optional<std::vector<OwnerReference>> references) {
    OwnerReferences = std::move(references);
  }
  const std::optional<kube::Initializers>& GetInitializers() const { return Initializers; }
  void SetInitializers(std::optional<kube::Initializers> initializers) {
    Initializers = std::move(initializers);
  }
  const codec::TextList& GetFinalizers() const { return Finalizers; }
  void SetFinalizers(codec::TextList finalizers) { Finalizers = std::move(finalizers); }
  const std::string& GetClusterName() const { return ClusterName; }
  void SetClusterName(std::string name) { ClusterName = std::move(name); }
  // Together with the const overload this lets generic code ask for the metadata in the same way,
  // whether it holds the metadata itself or a resource that forwards the call.
  ObjectMeta& GetObjectMeta() { return *this; }
  const ObjectMeta& GetObjectMeta() const { return *this; }

  // Replaces all of out and merges nothing: labels that out held before are gone afterwards. Plain
  // assignment is deep enough because no member is a pointer or a shared handle; adding such a
  // member would break this and DeepCopy().
  void DeepCopyInto(ObjectMeta& out) const { out = *this; }
  ObjectMeta DeepCopy() const { return *this; }

  // Covers new members by itself, so a member added to the struct but forgotten in schema() makes
  // a round trip through JSON compare unequal once it is set.
  bool operator==(const ObjectMeta&) const = default;
  static const codec::RecordInfo& schema();
};

struct ListMeta {
  std::string SelfLink{};
  std::string ResourceVersion{};
  std::string Continue{};  // where the next page of a paged list starts

  const std::string& GetSelfLink() const { return SelfLink; }
  void SetSelfLink(std::string link) { SelfLink = std::move(link); }
  const std::string& GetResourceVersion() const { return ResourceVersion; }
  void SetResourceVersion(std::string version) { ResourceVersion = std::move(version); }
  const std::string& GetContinue() const { return Continue; }
  void SetContinue(std::string token) { Continue = std::move(token); }
  ListMeta& GetListMeta() { return *this; }
  const ListMeta& GetListMeta() const { return *this; }

  void DeepCopyInto(ListMeta& out) const { out = *this; }
  ListMeta DeepCopy() const { return *this; }

  bool operator==(const ListMeta&) const = default;
  static const codec::RecordInfo& schema();
};

// Gives a resource the accessors of the object metadata it carries in its member ObjectMeta, so that the
// resource answers them itself.
template <class Resource>
class ObjectMetaAccessors {
 public:
  // These accessors keep no state. Each goes through meta() to the resource's own member, so a
  // call on the resource and one on its ObjectMeta read and change the same data.
  const std::string& GetName() const { return meta().GetName(); }
  // The parameter is a named variable here, so it has to be moved once more; without that the
  // string would be copied on its way to ObjectMeta.
  void SetName(std::string name) { meta().SetName(std::move(name)); }
  const std::string& GetGenerateName() const { return meta().GetGenerateName(); }
  void SetGenerateName(std::string name) { meta().SetGenerateName(std::move(name)); }
  const std::string& GetNamespace() const { return meta().GetNamespace(); }
  void SetNamespace(std::string name) { meta().SetNamespace(std::move(name)); }
  const std::string& GetSelfLink() const { return meta().GetSelfLink(); }
  void SetSelfLink(std::string link) { meta().SetSelfLink(std::move(link)); }
  const std::string& GetUID() const { return meta().GetUID(); }
  void SetUID(std::string uid) { meta().SetUID(std::move(uid)); }
  const std::string& GetResourceVersion() const { return meta().GetResourceVersion(); }
  void SetResourceVersion(std::string version) { meta().SetResourceVersion(std::move(version)); }
  std::int64_t GetGeneration() const { return meta().GetGeneration(); }
  void SetGeneration(std::int64_t generation) { meta().SetGeneration(generation); }
  const Time& GetCreationTimestamp() const { return meta().GetCreationTimestamp(); }
  void SetCreationTimestamp(Time time) { meta().SetCreationTimestamp(time); }
  const std::optional<Time>& GetDeletionTimestamp() const { return meta().GetDeletionTimestamp(); }
  void SetDeletionTimestamp(std::optional<Time> time) { meta().SetDeletionTimestamp(time); }
  const std::optional<std::int64_t>& GetDeletionGracePeriodSeconds() const {
    return meta().GetDeletionGracePeriodSeconds();
  }
  void SetDeletionGracePeriodSeconds(std::optional<std::int64_t> seconds) {
    meta().SetDeletionGracePeriodSeconds(seconds);
  }
  const codec::TextMap& GetLabels() const { return meta().GetLabels(); }
  void SetLabels(codec::TextMap labels) { meta().SetLabels(std::move(labels)); }
  const codec::TextMap& GetAnnotations() const { return meta().GetAnnotations(); }
  void SetAnnotations(codec::TextMap annotations) { meta().SetAnnotations(std::move(annotations)); }
  const std::optional<std::vector<OwnerReference>>& GetOwnerReferences() const {
    return meta().GetOwnerReferences();
  }
  void SetOwnerReferences(std::optional<std::vector<OwnerReference>> references) {
    meta().SetOwnerReferences(std::move(references));
  }
  // No member called Initializers hides the type in this class, so the name needs no prefix here.
  const std::optional<Initializers>& GetInitializers() const { return meta().GetInitializers(); }
  void SetInitializers(std::optional<Initializers> initializers) {
    meta().SetInitializers(std::move(initializers));
  }
  const codec::TextList& GetFinalizers() const { return meta().GetFinalizers(); }
  void SetFinalizers(codec::TextList finalizers) { meta().SetFinalizers(std::move(finalizers)); }
  const std::string& GetClusterName() const { return meta().GetClusterName(); }
  void SetClusterName(std::string name) { meta().SetClusterName(std::move(name)); }
  ObjectMeta& GetObjectMeta() { return meta(); }
  const ObjectMeta& GetObjectMeta() const { return meta(); }

 private:
  // Resource must derive from ObjectMetaAccessors<Resource> and have a member named ObjectMeta
  // that is accessible here. The cast is settled at compile time without a virtual call, and
  // naming a different class as Resource would make it undefined behaviour. The body is compiled
  // only when used, which is why Resource may still be incomplete while it lists this class as its
  // base.
  ObjectMeta& meta() { return static_cast<Resource&>(*this).ObjectMeta; }
  // The const version keeps constness through the cast, so a const resource hands out only const
  // metadata.
  const ObjectMeta& meta() const { return static_cast<const Resource&>(*this).ObjectMeta; }
};

// The same for a list and the list metadata in its member ListMeta.
template <class List>
class ListMetaAccessors {
 public:
  const std::string& GetResourceVersion() const { return meta().GetResourceVersion(); }
  void SetResourceVersion(std::string version) { meta().SetResourceVersion(std::move(version)); }
  const std::string& GetSelfLink() const { return meta().GetSelfLink(); }
  void SetSelfLink(std::string link) { meta().SetSelfLink(std::move(link)); }
  const std::string& GetContinue() const { return meta().GetContinue(); }
  void SetContinue(std::string token) { meta().SetContinue(std::move(token)); }
  ListMeta& GetListMeta() { return meta(); }
  const ListMeta& GetListMeta() const { return meta(); }

 private:
  // Works under the same conditions as in ObjectMetaAccessors: List derives from
  // ListMetaAccessors<List> and has an accessible member named ListMeta.
  ListMeta& meta() { return static_cast<List&>(*this).ListMeta; }
  const ListMeta& meta() const { return static_cast<const List&>(*this).ListMeta; }
};

}  // namespace vexa::kube
