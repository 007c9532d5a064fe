/*
 * Exercises the scheme with two small object types: registering, listing and making kinds, adding
 * the standard kinds known by name, and running registration functions through SchemeBuilder.
 */
#include "platform/kube/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa::kube {
namespace {

// The least of an object: its type metadata and one value to tell copies apart.
class Widget : public Object {
 public:
  // The member shares its type's name, so the type is written with kube:: throughout this class.
  kube::TypeMeta TypeMeta{};
  std::string Size{};

  // The copy constructor carries over both fields, which lets the tests recognise a copy by its
  // Size.
  std::unique_ptr<Object> DeepCopyObject() const override { return std::make_unique<Widget>(*this); }
  kube::TypeMeta& GetObjectKind() override { return TypeMeta; }
  const kube::TypeMeta& GetObjectKind() const override { return TypeMeta; }

  static const codec::RecordInfo& schema() {
    static const codec::RecordInfo info{"Widget", {codec::field<&Widget::Size>("size")}};
    return info;
  }
};

class Gadget : public Widget {
 public:
  // Hides Widget's schema(). The function is static, so AddKnownTypes picks it by the argument's
  // compile-time type and registers the name "Gadget".
  static const codec::RecordInfo& schema() {
    static const codec::RecordInfo info{"Gadget", {}};
    return info;
  }
};

const GroupVersion kTools{"tools.example.com", "v2"};

TEST(Scheme, KnownTypesAreRegisteredByTypeNameAndMadeAnew) {
  Scheme scheme;
  Widget big;
  big.Size = "big";
  scheme.AddKnownTypes(kTools, big, Gadget{});
  scheme.AddKnownTypes(GroupVersion{"other.example.com", "v2"}, Widget{});

  // Registered as Widget, then Gadget, but listed in byte order. The Widget under
  // other.example.com has the same version and still does not appear, because the group differs.
  EXPECT_EQ(scheme.KnownTypes(kTools), (std::vector<std::string>{"Gadget", "Widget"}));
  EXPECT_TRUE(scheme.Recognizes(kTools.WithKind("Widget")));
  // Kind names are matched exactly, including case, and a kind known in v2 is not known in v1.
  EXPECT_FALSE(scheme.Recognizes(kTools.WithKind("widget")));
  EXPECT_FALSE(scheme.Recognizes({"tools.example.com", "v1", "Widget"}));
  EXPECT_TRUE(scheme.KnownTypes({"tools.example.com", "v1"}).empty());

  // A new object is a copy of the registered one, independent of it and of later changes to the original.
  big.Size = "changed";
  std::unique_ptr<Object> made = scheme.New(kTools.WithKind("Widget"));
  ASSERT_NE(dynamic_cast<Widget*>(made.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Widget&>(*made).Size, "big");
  dynamic_cast<Widget&>(*made).Size = "mine";
  // Changing the object made before must not reach the prototype, so a fresh one still says "big".
  // The temporary pointer lives until the end of the statement, long enough to read Size.
  EXPECT_EQ(dynamic_cast<Widget&>(*scheme.New(kTools.WithKind("Widget"))).Size, "big");
  EXPECT_EQ(scheme.New(kTools.WithKind("Nothing")), nullptr);
}

TEST(Scheme, StandardMetaKindsAreKnownByName) {
  Scheme scheme;
  scheme.AddKnownTypes(kTools, Widget{});
  AddStandardMetaKinds(scheme, kTools);

  EXPECT_EQ(scheme.KnownTypes(kTools),
            (std::vector<std::string>{"DeleteOptions", "ExportOptions", "GetOptions", "ListOptions",
                                      "WatchEvent", "Widget"}));
  // The internal version gets the watch event alone, not the four options kinds.
  EXPECT_EQ(scheme.KnownTypes({kTools.Group, std::string(kInternalVersion)}),
            std::vector<std::string>{"WatchEvent"});
  EXPECT_EQ(
      scheme.KnownTypes(UnversionedGroupVersion()),
      (std::vector<std::string>{"APIGroup", "APIGroupList", "APIResourceList", "APIVersions", "Status"}));
  EXPECT_EQ(scheme.New(kTools.WithKind("WatchEvent")), nullptr);  // a name, not a type

  // Adding them again, or a name over a registered type, changes nothing.
  scheme.AddKindName(kTools.WithKind("Widget"));
  AddStandardMetaKinds(scheme, kTools);
  // Six is the five standard kinds of this group-version plus Widget. The internal watch event and
  // the unversioned kinds belong to other group-versions and are not counted.
  EXPECT_EQ(scheme.KnownTypes(kTools).size(), 6u);
  // Still not null, so adding the bare name did not wipe out the registered prototype.
  EXPECT_NE(scheme.New(kTools.WithKind("Widget")), nullptr);
}

TEST(SchemeBuilder, RunsItsFunctionsInOrderAndStopsAtTheFirstError) {
  std::vector<std::string> ran;
  const auto step = [&](std::string name, SchemeError error) -> SchemeFunction {
    // name and error are captured by value because they are parameters of step and are gone when
    // the function runs later. ran is captured by reference so that the calls are recorded in the
    // test's own list.
    return [&ran, name, error](Scheme&) {
      ran.push_back(name);
      return error;
    };
  };
  Scheme scheme;
  SchemeBuilder fine{step("a", std::nullopt), step("b", std::nullopt)};
  EXPECT_EQ(fine.AddToScheme(scheme), std::nullopt);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));

  ran.clear();
  // The third step would fail as well; that neither its name nor its error shows up proves that
  // the run ended at "b".
  SchemeBuilder failing{step("a", std::nullopt), step("b", "b failed"), step("c", "c failed")};
  EXPECT_EQ(failing.AddToScheme(scheme), "b failed");
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));

  ran.clear();
  // Starts without functions, so whatever runs must have come through Register().
  SchemeBuilder later{};
  later.Register(step("x", std::nullopt));
  later.Register([](Scheme& s) -> SchemeError {
    s.AddKnownTypes(kTools, Widget{});
    return std::nullopt;
  });
  EXPECT_EQ(later.AddToScheme(scheme), std::nullopt);
  EXPECT_EQ(ran, std::vector<std::string>{"x"});
  EXPECT_TRUE(scheme.Recognizes(kTools.WithKind("Widget")));
}

}  // namespace
}  // namespace vexa::kube
