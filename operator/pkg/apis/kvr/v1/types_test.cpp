/*
 * Reads YAML documents into the command line's manifest and settings records and compares each
 * whole record with an expected one, so a value that lands in the wrong member fails just like one
 * that is lost. The manifest's sections are the resource types, which ties their keys to what
 * users write by hand.
 */
#include "operator/pkg/apis/kvr/v1/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "cli/pkg/cmdline/manifest_record.h"
#include "cli/pkg/cmdline/settings.h"
#include "platform/codec/json.h"
#include "platform/codec/yaml.h"

namespace vexa::cmdline {

// Readable failures: show a record as the JSON it would be written as.
void PrintTo(const InputManifest& manifest, std::ostream* os) { *os << codec::writeJson(manifest); }
void PrintTo(const VexaConfig& config, std::ostream* os) { *os << codec::writeJson(config); }

namespace {

using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::StartsWith;

TEST(Types, ManifestFillsTheThreeSections) {
  // Section and field keys in mixed case, switches quoted as the operator wants them, a field that names
  // nothing, and sections the manifest record does not have.
  const std::string document = R"(
database:
  image: registry.example/vexa-server
  ImageTag: "14.2"
  STANDBYCOUNT: 2
  name: appdb
  user: corvan
  password: unused
  corvanPassword: "s3cr<e>t&x"
  replUser: repl
  replPassword: replpw
  pgport: 5444
  localeParameter: en_US.UTF-8
  nameserver: ns.example
  enableHAMode: "Yes"
  enableArchiveMode: "No"
  enableMonitorMode: "Yes"
  initdbOpts: --data-checksums
  reuseDataVolume: "No"
  fromBackupFile: base.tar
  restoreTimestamp: 2019-07-01 10:00:00
  restoreDir: /restore
  restoreBackupId: 20190701-100000F
  restoreData: yes
  usePgRestore: true
  initConfigmapVolume: init-scripts
  debugMode: "No"
  tuning: {shared_buffers: [1, 2]}
QueryRouter:
  enabled: true
  debugMode: "Yes"
backup:
  enabled: true
  numBackupsToKeep: 3
  schedule: "0 2 * * *"
persistence:
  enabled: true
  accessModes: [ReadWriteOnce]
  size: 10Gi
resources:
  limits: {cpu: "2", memory: 4Gi}
)";
  InputManifest manifest;
  // No error, although tuning, persistence and resources have no member to go to: keys that match
  // nothing are skipped. Matching ignores case, so STANDBYCOUNT fills StandbyCount.
  EXPECT_EQ(codec::readYaml(document, manifest), std::nullopt);

  InputManifest expected;
  // Quotes decide what a switch becomes: the quoted "Yes" stays text in EnableHAMode, while the
  // plain yes of restoreData turns into true. The unquoted restoreTimestamp is kept as written and
  // not reshaped as a date.
  expected.DatabaseSpec = {.Image = "registry.example/vexa-server",
                           .ImageTag = "14.2",
                           .StandbyCount = 2,
                           .Name = "appdb",
                           .User = "corvan",
                           .Password = "unused",
                           .CorvanPassword = "s3cr<e>t&x",
                           .ReplUser = "repl",
                           .ReplPassword = "replpw",
                           .PgPort = 5444,
                           .LocaleParameter = "en_US.UTF-8",
                           .Nameserver = "ns.example",
                           .EnableHAMode = "Yes",
                           .EnableArchiveMode = "No",
                           .EnableMonitorMode = "Yes",
                           .InitdbOpts = "--data-checksums",
                           .ReuseDataVolume = "No",
                           .FromBackupFile = "base.tar",
                           .RestoreTimestamp = "2019-07-01 10:00:00",
                           .RestoreDir = "/restore",
                           .RestoreBackupId = "20190701-100000F",
                           .RestoreData = true,
                           .UsePgRestore = true,
                           .InitConfigmapVolume = "init-scripts",
                           .DebugMode = "No"};
  expected.QueryRouterSpec = {.Enabled = true, .DebugMode = "Yes"};
  // The document gives the backup count as a plain 3, which the text member takes as "3".
  expected.BackupSpec = {.Enabled = true, .NumBackupsToKeep = "3", .Schedule = "0 2 * * *"};
  EXPECT_EQ(manifest, expected);
}

TEST(Types, ManifestKeepsUnnamedFieldsAndNamesTheRecordOfAMisfit) {
  InputManifest manifest;
  // Set before reading and absent from the document, so both texts must come through untouched:
  // the reader fills the record in place and does not reset it first.
  manifest.DatabaseSpec.FromBackupFile = "kept";
  manifest.BackupSpec.Schedule = "kept";
  // The quotes make pgport a text, which does not fit the integer member although its digits
  // would.
  const auto error =
      codec::readYaml("database:\n  image: img\n  pgport: \"5444\"\n  imageTag: \"1\"\n", manifest);
  EXPECT_THAT(error, Optional(StartsWith("error unmarshaling JSON: ")));
  EXPECT_THAT(error, Optional(HasSubstr("VexaDatabaseSpec")));

  InputManifest expected;
  // PgPort stays 0 after the misfit, while image before it and imageTag after it are both filled:
  // the error is reported but does not undo the rest.
  expected.DatabaseSpec = {.Image = "img", .ImageTag = "1", .FromBackupFile = "kept"};
  expected.BackupSpec.Schedule = "kept";
  EXPECT_EQ(manifest, expected);
}

TEST(Types, SettingsDocument) {
  VexaConfig config;
  EXPECT_EQ(codec::readYaml(R"(
APIServerURL: https://vexa-apiserver.example:8443
cacert: /etc/vexa/ca.crt
ClientCert: /etc/vexa/client.crt
clientkey: /etc/vexa/client.key
namespace: 42
credentialpassphrase: "p&ss<>"
operatornamespace: ignored
)",
                            config),
            std::nullopt);
  // The plain number 42 becomes the text 42, and operatornamespace leaves no trace in the record.
  // Key case varies in the document, ClientCert beside clientkey, and both are found.
  EXPECT_EQ(config, (VexaConfig{.APIServerURL = "https://vexa-apiserver.example:8443",
                                .CaCert = "/etc/vexa/ca.crt",
                                .ClientCert = "/etc/vexa/client.crt",
                                .ClientKey = "/etc/vexa/client.key",
                                .Namespace = "42",
                                .CredentialPassphrase = "p&ss<>"}));
}

}  // namespace
}  // namespace vexa::cmdline
