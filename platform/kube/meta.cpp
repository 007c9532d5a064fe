/*
 * Converts group-versions to and from text and describes the metadata structs to the codec.
 * TypeMeta keeps only the joined apiVersion text, so group and version are parsed out on each read
 * and joined again on each write. Each schema() builds its table of fields on first use, in a
 * static, and returns a reference to that one table.
 */
#include "platform/kube/meta.h"

namespace vexa::kube {

std::string GroupVersion::String() const { return Group.empty() ? Version : Group + "/" + Version; }

GroupVersionKind GroupVersion::WithKind(std::string kind) const { return {Group, Version, std::move(kind)}; }

// The first slash splits the text: "vexa.example.com/v1" gives group "vexa.example.com" and
// version "v1". "/v1" gives an empty group and so equals the result for "v1". A second slash, as
// in "a/b/c", leaves both parts empty, and the caller gets no other sign that the text was
// malformed.
GroupVersion ParseGroupVersion(std::string_view apiVersion) {
  const std::size_t slash = apiVersion.find('/');
  if (slash == std::string_view::npos) return {"", std::string(apiVersion)};
  if (apiVersion.find('/', slash + 1) != std::string_view::npos) return {};
  return {std::string(apiVersion.substr(0, slash)), std::string(apiVersion.substr(slash + 1))};
}

// Kind is passed on even when APIVersion is malformed; only group and version come back empty
// then.
GroupVersionKind TypeMeta::GroupVersionKind() const { return ParseGroupVersion(APIVersion).WithKind(Kind); }

void TypeMeta::SetGroupVersionKind(const kube::GroupVersionKind& gvk) {
  APIVersion = gvk.GroupVersion().String();
  Kind = gvk.Kind;
}

const codec::RecordInfo& TypeMeta::schema() {
  static const codec::RecordInfo info{"TypeMeta",
                                      {
                                          codec::field<&TypeMeta::Kind>("kind", codec::omitEmpty),
                                          codec::field<&TypeMeta::APIVersion>("apiVersion", codec::omitEmpty),
                                      }};
  return info;
}

const codec::RecordInfo& OwnerReference::schema() {
  using R = OwnerReference;
  // The first four members are not marked omitEmpty, unlike the two optional flags, so the codec's
  // default applies to them.
  static const codec::RecordInfo info{
      "OwnerReference",
      {
          codec::field<&R::APIVersion>("apiVersion"),
          codec::field<&R::Kind>("kind"),
          codec::field<&R::Name>("name"),
          codec::field<&R::UID>("uid"),
          codec::field<&R::Controller>("controller", codec::omitEmpty),
          codec::field<&R::BlockOwnerDeletion>("blockOwnerDeletion", codec::omitEmpty),
      }};
  return info;
}

const codec::RecordInfo& Initializer::schema() {
  static const codec::RecordInfo info{"Initializer", {codec::field<&Initializer::Name>("name")}};
  return info;
}

const codec::RecordInfo& Initializers::schema() {
  static const codec::RecordInfo info{"Initializers", {codec::field<&Initializers::Pending>("pending")}};
  return info;
}

const codec::RecordInfo& ObjectMeta::schema() {
  using M = ObjectMeta;
  constexpr codec::WhenEmpty omit = codec::omitEmpty;
  // The order of these entries is the order of the members in the written JSON. The test compares
  // the exact text, so moving an entry changes the output and breaks it.
  static const codec::RecordInfo info{
      "ObjectMeta",
      {
          codec::field<&M::Name>("name", omit),
          codec::field<&M::GenerateName>("generateName", omit),
          codec::field<&M::Namespace>("namespace", omit),
          codec::field<&M::SelfLink>("selfLink", omit),
          codec::field<&M::UID>("uid", omit),
          codec::field<&M::ResourceVersion>("resourceVersion", omit),
          codec::field<&M::Generation>("generation", omit),
          codec::field<&M::CreationTimestamp>("creationTimestamp", omit),
          codec::field<&M::DeletionTimestamp>("deletionTimestamp", omit),
          codec::field<&M::DeletionGracePeriodSeconds>("deletionGracePeriodSeconds", omit),
          codec::field<&M::Labels>("labels", omit),
          codec::field<&M::Annotations>("annotations", omit),
          codec::field<&M::OwnerReferences>("ownerReferences", omit),
          codec::field<&M::Initializers>("initializers", omit),
          codec::field<&M::Finalizers>("finalizers", omit),
          codec::field<&M::ClusterName>("clusterName", omit),
      }};
  return info;
}

const codec::RecordInfo& ListMeta::schema() {
  static const codec::RecordInfo info{
      "ListMeta",
      {
          codec::field<&ListMeta::SelfLink>("selfLink", codec::omitEmpty),
          codec::field<&ListMeta::ResourceVersion>("resourceVersion", codec::omitEmpty),
          codec::field<&ListMeta::Continue>("continue", codec::omitEmpty),
      }};
  return info;
}

}  // namespace vexa::kube
