/*
 * Checks that registering directly and through the builder leave a scheme with the same kinds, and
 * that the scheme then makes new objects of the right type with default contents.
 */
#include "operator/pkg/apis/kvr/v1/register.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operator/pkg/apis/kvr/v1/types.h"

namespace vexa::kvr::v1 {
namespace {

TEST(Register, BothKindsAndTheStandardMetaKindsUnderTheGroupVersion) {
  EXPECT_EQ(SchemeGroupVersion.Version, "v1");
  EXPECT_NE(SchemeGroupVersion.Group.find('.'), std::string::npos) << "a DNS-style group name";

  // addKnownTypes directly, and through the builder.
  for (auto* registration : {&addKnownTypes, &AddToScheme}) {
    // A new scheme for each pass, so the second way of registering cannot profit from what the
    // first one added.
    kube::Scheme scheme;
    EXPECT_EQ(registration(scheme), std::nullopt);
    EXPECT_EQ(scheme.KnownTypes(SchemeGroupVersion),
              (std::vector<std::string>{"DeleteOptions", "ExportOptions", "GetOptions", "ListOptions",
                                        "VexaCluster", "VexaClusterList", "WatchEvent"}));
    // The watch event must also be known under the group's internal version, not just under v1.
    EXPECT_TRUE(
        scheme.Recognizes({SchemeGroupVersion.Group, std::string(kube::kInternalVersion), "WatchEvent"}));
    EXPECT_TRUE(scheme.Recognizes(kube::UnversionedGroupVersion().WithKind("Status")));

    const std::unique_ptr<kube::Object> cluster = scheme.New(SchemeGroupVersion.WithKind("VexaCluster"));
    ASSERT_NE(dynamic_cast<VexaCluster*>(cluster.get()), nullptr);
    EXPECT_EQ(dynamic_cast<VexaCluster&>(*cluster), VexaCluster{});
    const std::unique_ptr<kube::Object> list = scheme.New(SchemeGroupVersion.WithKind("VexaClusterList"));
    ASSERT_NE(dynamic_cast<VexaClusterList*>(list.get()), nullptr);
    // A new list starts with its items absent, which would be written as null and not as [].
    EXPECT_EQ(dynamic_cast<VexaClusterList&>(*list).Items, std::nullopt);
  }
}

}  // namespace
}  // namespace vexa::kvr::v1
