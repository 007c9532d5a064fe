/*
 * Checks the text form of group-versions, the conversion between TypeMeta and group, version and
 * kind, and the exact JSON of object and list metadata. fullMeta() supplies the filled object that
 * is compared with the expected text and then read back.
 */
#include "platform/kube/meta.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/codec/json.h"

namespace vexa::kube {
namespace {

using namespace std::chrono;

TEST(GroupVersion, TextFormAndParsing) {
  // The inner parentheses keep the macro from taking the comma between the braces as the end of
  // its first argument.
  EXPECT_EQ((GroupVersion{"vexa.example.com", "v1"}).String(), "vexa.example.com/v1");
  EXPECT_EQ((GroupVersion{"", "v1"}).String(), "v1");

  // The last three rows are the edges: empty text and a second slash both give the empty
  // group-version, and a leading slash gives an empty group but keeps the version.
  const std::pair<std::string, GroupVersion> cases[] = {
      {"vexa.example.com/v1", {"vexa.example.com", "v1"}},
      {"v1", {"", "v1"}},
      {"", {"", ""}},
      {"a/b/c", {"", ""}},
      {"/v1", {"", "v1"}},
  };
  for (const auto& [text, gv] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseGroupVersion(text), gv);
  }
}

TEST(TypeMeta, GroupVersionKindIsReadAndSetThroughKindAndAPIVersion) {
  TypeMeta meta;
  meta.SetGroupVersionKind({"vexa.example.com", "v1", "VexaCluster"});
  EXPECT_EQ(meta, (TypeMeta{"VexaCluster", "vexa.example.com/v1"}));
  EXPECT_EQ(meta.GroupVersionKind(), (GroupVersionKind{"vexa.example.com", "v1", "VexaCluster"}));

  // The core group adds no slash, so the text is just "v1" and must parse back to an empty group.
  meta.SetGroupVersionKind({"", "v1", "Status"});
  EXPECT_EQ(meta, (TypeMeta{"Status", "v1"}));
  EXPECT_EQ(meta.GroupVersionKind().GroupVersion(), (GroupVersion{"", "v1"}));
}

// Gives each member of ObjectMeta a non-empty value. A new member should be set here too, or the
// tests will not notice when it is missing from the schema.
ObjectMeta fullMeta() {
  ObjectMeta meta;
  meta.Name = "db1";
  meta.GenerateName = "db-";
  meta.Namespace = "vexa";
  meta.SelfLink = "/apis/vexa.example.com/v1/namespaces/vexa/vexaclusters/db1";
  meta.UID = "4a7c";
  meta.ResourceVersion = "17";
  meta.Generation = 2;
  meta.CreationTimestamp = Time{sys_days{2026y / December / 16} + 10h};
  meta.DeletionTimestamp = Time{sys_days{2026y / December / 17}};
  meta.DeletionGracePeriodSeconds = 30;
  // Set with "tier" first but expected in the JSON with "app" first: labels are written in key
  // order.
  meta.Labels = {{"tier", "db"}, {"app", "vexa"}};
  meta.Annotations = {{"note", "x"}};
  // The last flag, BlockOwnerDeletion, stays unset and is therefore absent from the expected text,
  // while the controller flag is written.
  meta.OwnerReferences = {{{"v1", "Namespace", "vexa", "9", true, std::nullopt}}};
  meta.Initializers = kube::Initializers{{{Initializer{"quota"}}}};
  meta.Finalizers = {{"vexa.example.com/backup"}};
  meta.ClusterName = "east";
  return meta;
}

TEST(ObjectMeta, EmptyMembersAreLeftOutAndTheRestWrittenInOrder) {
  EXPECT_EQ(codec::writeJson(ObjectMeta{}), "{}");
  EXPECT_EQ(codec::writeJson(fullMeta()),
            R"({"name":"db1","generateName":"db-","namespace":"vexa",)"
            R"("selfLink":"/apis/vexa.example.com/v1/namespaces/vexa/vexaclusters/db1","uid":"4a7c",)"
            R"("resourceVersion":"17","generation":2,"creationTimestamp":"2026-12-16T10:00:00Z",)"
            R"("deletionTimestamp":"2026-12-17T00:00:00Z","deletionGracePeriodSeconds":30,)"
            R"("labels":{"app":"vexa","tier":"db"},"annotations":{"note":"x"},)"
            R"("ownerReferences":[{"apiVersion":"v1","kind":"Namespace","name":"vexa","uid":"9",)"
            R"("controller":true}],"initializers":{"pending":[{"name":"quota"}]},)"
            R"("finalizers":["vexa.example.com/backup"],"clusterName":"east"})");

  // Present but empty containers are left out as well.
  ObjectMeta empty;
  empty.OwnerReferences = std::vector<OwnerReference>{};
  empty.Finalizers = std::vector<std::string>{};
  EXPECT_EQ(codec::writeJson(empty), "{}");

  ObjectMeta back;
  // readJson returns an error or nullopt, so nullopt here means that the text was read.
  ASSERT_EQ(codec::readJson(codec::writeJson(fullMeta()), back), std::nullopt);
  EXPECT_EQ(back, fullMeta());
}

TEST(ListMeta, EachMemberLeftOutWhenEmpty) {
  EXPECT_EQ(codec::writeJson(ListMeta{}), "{}");
  EXPECT_EQ(codec::writeJson(ListMeta{"", "", "next"}), R"({"continue":"next"})");
  EXPECT_EQ(codec::writeJson(ListMeta{"/l", "5", "c"}),
            R"({"selfLink":"/l","resourceVersion":"5","continue":"c"})");
}

}  // namespace
}  // namespace vexa::kube
