// The cluster resource and its list: JSON form, copies and the metadata accessors.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "operator/pkg/apis/kvr/v1/register.h"
#include "operator/pkg/apis/kvr/v1/types.h"
#include "platform/codec/json.h"
#include "platform/codec/yaml.h"

namespace vexa::kvr::v1 {

// Readable failures: a resource as the JSON it is written as.
void PrintTo(const VexaCluster& cluster, std::ostream* os) { *os << codec::writeJson(cluster); }
// Both printers stand outside the unnamed namespace because GoogleTest finds PrintTo by
// argument-dependent lookup, which searches the namespace of the resource type itself; inside the
// unnamed one they would be passed over.
void PrintTo(const VexaClusterList& list, std::ostream* os) { *os << codec::writeJson(list); }

namespace {

using namespace std::chrono;

// 10:00 UTC on 16 December 2026, the instant that the JSON and YAML texts below spell as
// 2026-12-16T10:00:00Z; they have to change together.
const kube::Time kCreated{sys_days{2026y / December / 16} + 10h};

// A resource with every container of its metadata and spec filled.
VexaCluster fullCluster() {
  VexaCluster c;
  c.TypeMeta.SetGroupVersionKind(SchemeGroupVersion.WithKind("VexaCluster"));
  kube::ObjectMeta& m = c.ObjectMeta;
  m.Name = "db1";
  m.Namespace = "vexa";
  m.UID = "0f3a";
  m.Generation = 3;
  m.CreationTimestamp = kCreated;
  // The optional members from here on must hold a value: the copy test dereferences the deletion
  // timestamp, grace period, owner references, initializers, finalizers and access modes without
  // checking.
  m.DeletionTimestamp = kube::Time{sys_days{2026y / December / 17}};
  m.DeletionGracePeriodSeconds = 30;
  m.Labels = {{"app", "vexa"}};
  m.Annotations = {{"owner", "team"}};
  m.OwnerReferences = {{{"v1", "Namespace", "vexa", "9", true, false}}};
  m.Initializers = kube::Initializers{{{kube::Initializer{"quota"}}}};
  m.Finalizers = {{"vexa.example.com/backup"}};
  c.Spec.Namespace = "vexa";
  c.Spec.Name = "db1";
  c.Spec.Database.Spec = {.Image = "vexa/server", .ImageTag = "10.10", .StandbyCount = 2, .Password = "pw"};
  c.Spec.QueryRouter.Spec.Enabled = true;
  c.Spec.Backup.Spec = {.Enabled = true, .NumBackupsToKeep = "3", .Schedule = "0 3 * * *"};
  c.Spec.Persistence = {.Enabled = true, .AccessModes = {{"ReadWriteOnce"}}, .Size = "10Gi"};
  c.Spec.Resources.Limits = {"2", "4Gi"};
  c.Status = {VexaClusterState{"running"}, "all standbys streaming"};
  return c;
}

TEST(VexaCluster, ExactJsonOfASmallResource) {
  VexaCluster c;
  c.TypeMeta.SetGroupVersionKind(SchemeGroupVersion.WithKind("VexaCluster"));
  c.ObjectMeta.Name = "db1";
  c.ObjectMeta.Namespace = "vexa";
  c.ObjectMeta.CreationTimestamp = kCreated;
  // Given with tier first but expected with app first: labels are written in key order, not in the
  // order of insertion.
  c.ObjectMeta.Labels = {{"tier", "db"}, {"app", "vexa"}};
  c.Spec.Name = "db1";
  c.Spec.Database.Spec.Image = "vexa/server";
  c.Spec.QueryRouter.Spec.Enabled = true;
  c.Spec.Backup.Spec.Schedule = "@daily";
  c.Status.State = VexaClusterState{"creating"};

  // Only the image is set, yet the expected text has each database key: the schema marks none of
  // them omitEmpty, so empty texts, 0 and false are written out.
  const std::string database =
      R"({"image":"vexa/server","imageTag":"","standbyCount":0,"name":"","user":"","password":"",)"
      R"("corvanPassword":"","replUser":"","replPassword":"","pgport":0,"localeParameter":"","nameserver":"",)"
      R"("enableHAMode":"","enableArchiveMode":"","enableMonitorMode":"","initdbOpts":"","reuseDataVolume":"",)"
      R"("fromBackupFile":"","restoreTimestamp":"","restoreDir":"","restoreBackupId":"","restoreData":false,)"
      R"("usePgRestore":false,"initConfigmapVolume":"","debugMode":""})";
  // The access modes were left absent and so appear as null, while the status loses its empty
  // message. The doubled database, queryrouter and backup keys come from the wrapper records.
  EXPECT_EQ(codec::writeJson(c),
            R"({"kind":"VexaCluster","apiVersion":"vexa.example.com/v1",)"
            R"("metadata":{"name":"db1","namespace":"vexa","creationTimestamp":"2026-12-16T10:00:00Z",)"
            R"("labels":{"app":"vexa","tier":"db"}},)"
            R"("spec":{"namespace":"","name":"db1","database":{"database":)" +
                database +
                R"(},"queryrouter":{"queryrouter":{"enabled":true,"debugMode":""}},)"
                R"("backup":{"backup":{"enabled":false,"numBackupsToKeep":"","schedule":"@daily"}},)"
                R"("persistence":{"enabled":false,"accessModes":null,"storageClass":"","size":""},)"
                R"("resources":{"limits":{"cpu":"","memory":""},"requests":{"cpu":"","memory":""}}},)"
                R"("status":{"state":"creating"}})");
}

// Looks only at the start and end of the text. Kind and apiVersion disappear one by one when
// empty, but metadata and status stay as {} when nothing in them is set.
TEST(VexaCluster, EmptyMembersOfTypeAndObjectMetadataAndStatusAreLeftOut) {
  const std::string body = codec::writeJson(VexaCluster{});
  EXPECT_TRUE(body.starts_with(R"({"metadata":{},"spec":{"namespace":"",)")) << body;
  EXPECT_TRUE(body.ends_with(R"(,"status":{}})")) << body;

  VexaCluster typed;
  typed.TypeMeta.Kind = "VexaCluster";
  EXPECT_TRUE(codec::writeJson(typed).starts_with(R"({"kind":"VexaCluster","metadata":{},)"));
  // The first member is the kind and the second the API version, so this clears the kind set above
  // and leaves apiVersion as the leading key.
  typed.TypeMeta = {"", "vexa.example.com/v1"};
  EXPECT_TRUE(codec::writeJson(typed).starts_with(R"({"apiVersion":"vexa.example.com/v1","metadata":{},)"));

  VexaCluster message;
  message.Status.Message = "waiting for volumes";
  EXPECT_TRUE(codec::writeJson(message).ends_with(R"(,"status":{"message":"waiting for volumes"}})"));
}

TEST(VexaCluster, JsonAndYamlReadBackTheResource) {
  const VexaCluster full = fullCluster();
  VexaCluster back;
  ASSERT_EQ(codec::readJson(codec::writeJson(full), back), std::nullopt);
  EXPECT_EQ(back, full);

  // The wrapped sections repeat their key; persistence and resources lie directly under spec.
  const std::string document = R"(
kind: VexaCluster
metadata:
  name: db1
  creationTimestamp: 2026-12-16T10:00:00Z
  labels: {version: 10.10}
spec:
  database:
    database:
      image: vexa/server
      standbyCount: 2
  queryrouter:
    queryrouter:
      enabled: yes
  backup:
    backup:
      numBackupsToKeep: 3
  persistence:
    accessModes: [ReadWriteOnce]
status:
  state: running
)";
  VexaCluster read;
  ASSERT_EQ(codec::readYaml(document, read), std::nullopt);
  VexaCluster expected;
  expected.TypeMeta.Kind = "VexaCluster";
  expected.ObjectMeta.Name = "db1";
  expected.ObjectMeta.CreationTimestamp = kCreated;
  // An unquoted 10.10 is a YAML number, and turned into text it loses the trailing zero: the label
  // becomes 10.1. Quoting it in the document would keep 10.10.
  expected.ObjectMeta.Labels = {{"version", "10.1"}};
  expected.Spec.Database.Spec.Image = "vexa/server";
  expected.Spec.Database.Spec.StandbyCount = 2;
  expected.Spec.QueryRouter.Spec.Enabled = true;
  // The plain number 3 lands in a text field as the text 3, just as the plain word yes becomes
  // true for the router's flag.
  expected.Spec.Backup.Spec.NumBackupsToKeep = "3";
  expected.Spec.Persistence.AccessModes = {{"ReadWriteOnce"}};
  expected.Status.State = VexaClusterState{"running"};
  EXPECT_EQ(read, expected);
}

TEST(VexaCluster, ACopyIsIndependentOfItsSourceInEveryMember) {
  using Change = std::function<void(VexaCluster&)>;
  // Each change must really alter what fullCluster() sets, or the inequality check after it fails:
  // the standby count goes from 2 to 5, for instance, and the extra label counts as a difference
  // by its key although its value is empty.
  const std::pair<const char*, Change> changes[] = {
      {"labels", [](VexaCluster& c) { c.ObjectMeta.Labels["app"] = "other"; }},
      {"new label", [](VexaCluster& c) { c.ObjectMeta.Labels["extra"] = ""; }},
      {"annotations", [](VexaCluster& c) { c.ObjectMeta.Annotations.clear(); }},
      {"owner reference", [](VexaCluster& c) { (*c.ObjectMeta.OwnerReferences)[0].Controller = false; }},
      {"owner references", [](VexaCluster& c) { c.ObjectMeta.OwnerReferences->emplace_back(); }},
      {"finalizers", [](VexaCluster& c) { (*c.ObjectMeta.Finalizers)[0] = "other"; }},
      {"deletion timestamp", [](VexaCluster& c) { c.ObjectMeta.DeletionTimestamp->instant += 1h; }},
      {"grace period", [](VexaCluster& c) { *c.ObjectMeta.DeletionGracePeriodSeconds = 0; }},
      {"initializers", [](VexaCluster& c) { c.ObjectMeta.Initializers->Pending->clear(); }},
      {"access modes", [](VexaCluster& c) { c.Spec.Persistence.AccessModes->push_back("ReadOnlyMany"); }},
      {"metadata text", [](VexaCluster& c) { c.ObjectMeta.Name = "db2"; }},
      {"spec text", [](VexaCluster& c) { c.Spec.Database.Spec.Image = "other"; }},
      {"spec number", [](VexaCluster& c) { c.Spec.Database.Spec.StandbyCount = 5; }},
      {"spec flag", [](VexaCluster& c) { c.Spec.QueryRouter.Spec.Enabled = false; }},
      {"resources", [](VexaCluster& c) { c.Spec.Resources.Limits.CPU = "8"; }},
      {"status", [](VexaCluster& c) { c.Status.State = VexaClusterState{"failed"}; }},
      {"type metadata", [](VexaCluster& c) { c.TypeMeta.Kind = "Other"; }},
  };
  // Built apart from the sources in the loop, so a change that leaked from a copy back into its
  // source would show against it.
  const VexaCluster original = fullCluster();
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const VexaCluster source = fullCluster();
    VexaCluster into;
    source.DeepCopyInto(into);
    // The copy comes back as the base type, and the cast proves that it is really a VexaCluster.
    // object owns it, so made is valid only while object lives.
    std::unique_ptr<kube::Object> object = source.DeepCopyObject();
    auto* made = dynamic_cast<VexaCluster*>(object.get());
    ASSERT_NE(made, nullptr);
    // Both ways of copying go through the same steps: equal before the change, different after it.
    // into is changed before made is compared, so the two copies must not share anything with each
    // other either.
    for (VexaCluster* copy : {&into, made}) {
      EXPECT_EQ(*copy, source);
      change(*copy);
      EXPECT_NE(*copy, source);
    }
    EXPECT_EQ(source, original);
  }
}

TEST(VexaClusterList, ACopyKeepsAbsentAndEmptyItemsApart) {
  VexaClusterList list;
  list.TypeMeta.SetGroupVersionKind(SchemeGroupVersion.WithKind("VexaClusterList"));
  list.ListMeta = {"", "42", "next"};
  const std::string head = R"({"kind":"VexaClusterList","apiVersion":"vexa.example.com/v1",)"
                           R"("metadata":{"resourceVersion":"42","continue":"next"},"items":)";

  struct Case {
    const char* name;
    std::optional<std::vector<VexaCluster>> items;
    std::string written;  // how the items are written; empty for a check of the items alone
  };
  const Case cases[] = {
      {"absent", std::nullopt, "null"},
      {"empty", std::vector<VexaCluster>{}, "[]"},
      {"two", std::vector<VexaCluster>{fullCluster(), VexaCluster{}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    list.Items = c.items;
    std::unique_ptr<kube::Object> object = list.DeepCopyObject();
    auto* copy = dynamic_cast<VexaClusterList*>(object.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(*copy, list);
    if (!c.written.empty()) {
      EXPECT_EQ(codec::writeJson(*copy), head + c.written + "}");
    }

    VexaClusterList back;
    ASSERT_EQ(codec::readJson(codec::writeJson(*copy), back), std::nullopt);
    // null has to read back as no list and [] as a list without items; comparing the optionals
    // tells the two apart.
    EXPECT_EQ(back, list);
  }

  // The items of a copy are copies too.
  std::unique_ptr<kube::Object> object = list.DeepCopyObject();
  // list still holds the two items of the last case, so item 0 is there with its labels and access
  // modes set. Casting to a reference throws std::bad_cast if the kind is wrong, which fails the
  // test without a separate check.
  auto& copy = dynamic_cast<VexaClusterList&>(*object);
  (*copy.Items)[0].ObjectMeta.Labels["app"] = "other";
  (*copy.Items)[0].Spec.Persistence.AccessModes->clear();
  copy.ListMeta.Continue = "";
  EXPECT_EQ(list.Items->at(0), fullCluster());
  EXPECT_EQ(list.ListMeta.Continue, "next");
}

TEST(VexaCluster, AccessorsReachTheMetadataMembers) {
  VexaCluster c;
  c.SetName("db1");
  c.SetNamespace("vexa");
  c.SetLabels({{"app", "vexa"}});
  c.SetDeletionGracePeriodSeconds(10);
  c.SetFinalizers({{"f"}});
  EXPECT_EQ(c.ObjectMeta.Name, "db1");
  EXPECT_EQ(c.GetNamespace(), "vexa");
  EXPECT_EQ(c.ObjectMeta.Labels.at("app"), "vexa");
  EXPECT_EQ(c.GetDeletionGracePeriodSeconds(), 10);
  // Comparing addresses shows that the accessor hands out the member itself; an equal copy would
  // not do.
  EXPECT_EQ(&c.GetObjectMeta(), &c.ObjectMeta);
  EXPECT_EQ(c.GetObjectMeta().DeepCopy(), c.ObjectMeta);

  // Through the base class, GetObjectKind() returns a reference to the derived TypeMeta member, so
  // setting the kind there must show in c. The API version is the group and version joined by a
  // slash.
  kube::Object& object = c;
  object.GetObjectKind().SetGroupVersionKind(SchemeGroupVersion.WithKind("VexaCluster"));
  EXPECT_EQ(c.TypeMeta.APIVersion, "vexa.example.com/v1");
  EXPECT_EQ(object.GetObjectKind().GroupVersionKind(), SchemeGroupVersion.WithKind("VexaCluster"));

  VexaClusterList list;
  list.SetResourceVersion("7");
  list.SetContinue("c");
  EXPECT_EQ(list.ListMeta, (kube::ListMeta{"", "7", "c"}));
  EXPECT_EQ(&list.GetListMeta(), &list.ListMeta);
}

}  // namespace
}  // namespace vexa::kvr::v1
