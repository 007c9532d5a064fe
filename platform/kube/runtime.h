#pragma once

// Objects as the platform handles them without knowing their types, and the scheme that maps group, version
// and kind to the types a program knows.

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kube/meta.h"

namespace vexa::kube {

// What every kind of resource and list answers.
class Object {
 public:
  virtual ~Object() = default;

  // A new object of the same kind holding a copy of this one.
  virtual std::unique_ptr<Object> DeepCopyObject() const = 0;
  // The type metadata, through which group, version and kind are read and set.
  virtual TypeMeta& GetObjectKind() = 0;
  virtual const TypeMeta& GetObjectKind() const = 0;

 protected:
  // Copied only as part of a whole object, never sliced.
  Object() = default;
  Object(const Object&) = default;
  Object(Object&&) = default;
  Object& operator=(const Object&) = default;
  Object& operator=(Object&&) = default;
};

// Kinds by group-version. A kind registered from an object can be made anew; the platform's standard meta
// kinds are known by name only.
class Scheme {
 public:
  // Registers each object's type under its type name as a kind of the group-version.
  template <class... Objects>
  void AddKnownTypes(const GroupVersion& gv, const Objects&... objects) {
    (AddKnownTypeWithName(gv.WithKind(std::string(Objects::schema().name)), objects), ...);
  }
  void AddKnownTypeWithName(const GroupVersionKind& gvk, const Object& object);
  // A kind that is known by its name alone.
  void AddKindName(const GroupVersionKind& gvk);

  bool Recognizes(const GroupVersionKind& gvk) const;
  // The kind names of the group-version, in byte order.
  std::vector<std::string> KnownTypes(const GroupVersion& gv) const;
  // An empty object of the kind; nullptr for a kind that is unknown or known by name only.
  std::unique_ptr<Object> New(const GroupVersionKind& gvk) const;

 private:
  std::map<GroupVersionKind, std::unique_ptr<Object>> kinds_;  // an empty object to copy, or none
};

// The group-version of the kinds that are the same in every group and version (status, discovery).
GroupVersion UnversionedGroupVersion();

// The platform's standard kinds beside a group-version's own: the watch event (also in its internal version),
// the list, export, get and delete options, and the unversioned status and discovery kinds.
void AddStandardMetaKinds(Scheme& scheme, const GroupVersion& gv);

// An error text, or none.
using SchemeError = std::optional<std::string>;
using SchemeFunction = std::function<SchemeError(Scheme&)>;

// The registration functions of one group-version, run in order on a scheme.
class SchemeBuilder {
 public:
  SchemeBuilder(std::initializer_list<SchemeFunction> functions) : functions_(functions) {}

  void Register(SchemeFunction function) { functions_.push_back(std::move(function)); }
  // Runs the functions in order and stops at the first error, which it returns.
  SchemeError AddToScheme(Scheme& scheme) const;

 private:
  std::vector<SchemeFunction> functions_;
};

}  // namespace vexa::kube
