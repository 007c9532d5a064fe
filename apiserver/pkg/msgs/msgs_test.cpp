/*
 * Pins the wire form of the messages by comparing whole JSON texts for requests and whole records
 * for responses. Requests are filled, written with codec::writeJson and matched character by
 * character, which fixes key names, order, escaping and the writing of unset members. Responses
 * start empty, are read with codec::readJson and compared with an expected record, so a member the
 * expectation leaves out must still hold its default. The reading tests also cover failing input,
 * where an error is returned and the rest of the record is filled all the same.
 */
#include "apiserver/pkg/msgs/msgs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "platform/codec/json.h"

namespace vexa::msgs {

// Readable failures: show a record as the JSON it would be written as.
void PrintTo(const ClusterResponse& response, std::ostream* os) { *os << codec::writeJson(response); }
// GoogleTest finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the messages and outside the unnamed one below, which that lookup does not search.
void PrintTo(const VersionResponse& response, std::ostream* os) { *os << codec::writeJson(response); }

namespace {

using ::testing::Optional;

// Copies the characters without a terminating zero, so the result has the length of the text.
std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// The header shared by the table cases; written by itself it is also the request that lists
// backups.
RequestHeader header() { return {.Name = "db1", .Namespace = "vexa"}; }

TEST(Msgs, CreateRequestCarriesEverySectionInFieldOrder) {
  CreateClusterRequest request;
  request.Name = "db1";
  request.Namespace = "vexa";
  kvr::v1::VexaDatabaseSpec& db = request.Spec.Database;
  db.Image = "registry.example/vexa-server";
  db.ImageTag = "14.2-r1";
  db.StandbyCount = 2;
  db.Name = "appdb";
  db.User = "corvan";
  db.Password = "s3cr<e>t&x";
  db.CorvanPassword = "s3cr<e>t&x";
  db.ReplUser = "repl";
  db.ReplPassword = "replpw";
  db.PgPort = 5444;
  db.LocaleParameter = "en_US.UTF-8";
  db.EnableHAMode = "Yes";
  db.EnableArchiveMode = "No";
  db.EnableMonitorMode = "Yes";
  db.InitdbOpts = "--data-checksums";
  db.RestoreTimestamp = "2019-07-01 10:00:00";
  db.UsePgRestore = true;
  db.DebugMode = "No";
  request.Spec.QueryRouter.Enabled = true;
  request.Spec.Backup = {.Enabled = true, .NumBackupsToKeep = "3", .Schedule = "0 2 * * *"};

  // Adjacent raw strings join into one text with no line breaks, so the body is compared in its
  // compact form. The keys follow the order of the schema tables, not the order of the assignments
  // above.
  const std::string expected =
      R"({"Name":"db1","Namespace":"vexa","Spec":{)"
      R"("database":{"image":"registry.example/vexa-server","imageTag":"14.2-r1","standbyCount":2,)"
      R"("name":"appdb","user":"corvan","password":"s3cr\u003ce\u003et\u0026x",)"
      R"("corvanPassword":"s3cr\u003ce\u003et\u0026x","replUser":"repl","replPassword":"replpw",)"
      R"("pgport":5444,"localeParameter":"en_US.UTF-8","nameserver":"","enableHAMode":"Yes",)"
      R"("enableArchiveMode":"No","enableMonitorMode":"Yes","initdbOpts":"--data-checksums",)"
      R"("reuseDataVolume":"","fromBackupFile":"","restoreTimestamp":"2019-07-01 10:00:00",)"
      R"("restoreDir":"","restoreBackupId":"","restoreData":false,"usePgRestore":true,)"
      R"("initConfigmapVolume":"","debugMode":"No"},)"
      R"("queryrouter":{"enabled":true,"debugMode":""},)"
      R"("backup":{"enabled":true,"numBackupsToKeep":"3","schedule":"0 2 * * *"},)"
      R"("persistence":{"enabled":false,"accessModes":null,"storageClass":"","size":""},)"
      R"("resources":{"limits":{"cpu":"","memory":""},"requests":{"cpu":"","memory":""}}}})";
  EXPECT_EQ(codec::writeJson(request), expected);
}

// The embedded header of the restore, show and backup requests must come out just like the plain
// Name and Namespace members of delete and scale. OutputFormat passes through with its case kept,
// yaml and YAML alike, and 5000000000 must survive although it does not fit in 32 bits.
TEST(Msgs, RequestsWriteTheirMembersFlatAndInOrder) {
  struct Case {
    const char* label;
    // Holds finished JSON and not the request, so that requests of different types fit in one
    // table.
    std::string written;
    std::string expected;
  };
  const Case cases[] = {
      {"delete",
       codec::writeJson(DeleteClusterRequest{.Name = "db1", .Namespace = "vexa", .DeleteData = true}),
       R"({"Name":"db1","Namespace":"vexa","DeleteData":true})"},
      {"scale", codec::writeJson(ScaleClusterRequest{.Name = "db1", .Namespace = "vexa", .StandbyCount = 3}),
       R"({"Name":"db1","Namespace":"vexa","StandbyCount":3})"},
      {"restore",
       codec::writeJson(RestoreClusterRequest{.RequestHeader = header(),
                                              .RestoreFile = "",
                                              .BackupId = "20190701-100000F",
                                              .RestoreTimestamp = "2019-07-01 10:00:00"}),
       R"({"Name":"db1","Namespace":"vexa","RestoreFile":"","BackupId":"20190701-100000F",)"
       R"("RestoreTimestamp":"2019-07-01 10:00:00"})"},
      {"show, status polling",
       codec::writeJson(ShowClusterRequest{
           .RequestHeader = header(), .OutputFormat = "yaml", .GetCredentials = true, .SuppressLogs = true}),
       R"({"Name":"db1","Namespace":"vexa","OutputFormat":"yaml","GetCredentials":true,"SuppressLogs":true})"},
      {"show, command",
       codec::writeJson(ShowClusterRequest{.RequestHeader = header(), .OutputFormat = "YAML"}),
       R"({"Name":"db1","Namespace":"vexa","OutputFormat":"YAML","GetCredentials":false,"SuppressLogs":false})"},
      {"backup, defaults",
       codec::writeJson(
           BackupClusterRequest{.RequestHeader = header(), .Method = "krel", .NumBackupsToKeep = 2}),
       R"({"Name":"db1","Namespace":"vexa","Method":"krel","Schedule":"","CompressBackup":false,)"
       R"("NumBackupsToKeep":2})"},
      {"backup, count beyond 32 bits",
       codec::writeJson(BackupClusterRequest{.RequestHeader = {.Name = "a<b", .Namespace = "x&y"},
                                             .Method = "krel",
                                             .Schedule = "0 2 * * *",
                                             .NumBackupsToKeep = 5000000000}),
       R"({"Name":"a\u003cb","Namespace":"x\u0026y","Method":"krel","Schedule":"0 2 * * *",)"
       R"("CompressBackup":false,"NumBackupsToKeep":5000000000})"},
      {"show backups", codec::writeJson(header()), R"({"Name":"db1","Namespace":"vexa"})"},
  };
  for (const Case& c : cases) {
    // Adds the label to a failure message, which would otherwise show two texts without naming the
    // case.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.written, c.expected);
  }
}

// Checks which keys reach the record and which are passed over, and that none of these bodies
// counts as an error, not even an empty object or one followed by a second value.
TEST(Msgs, ClusterResponseReadsPartsAtTopLevel) {
  struct Case {
    const char* body;
    ClusterResponse expected;
  };
  // A null Results leaves the list unset, as a missing key does, while [] gives a list that is
  // present and empty; the two compare as different. In the first case Extra holds a Code and a
  // Results of its own, which would spoil the outcome if the reader looked inside. The base64 text
  // AAH/ stands for the bytes 00 01 ff, which shows that a zero byte does not end the value.
  const Case cases[] = {
      // Lower-case keys match by the case rule; a member that names no field is skipped with its value.
      {R"({"results":["cluster db1 created","2 standbys"],"code":"ok","MSG":"","Extra":{"Code":"no",)"
       R"("Results":[1]}})",
       {.Results = std::vector<std::string>{"cluster db1 created", "2 standbys"}, .Status = {.Code = "ok"}}},
      {"{}", {}},
      {R"({"Results":null,"Code":"ok"})", {.Status = {.Code = "ok"}}},
      {R"({"Results":[],"Code":"ok"})", {.Results = std::vector<std::string>{}, .Status = {.Code = "ok"}}},
      {R"({"Code":"ok","Username":"bW9uaXRvcg==","Password":"AAH/"})",
       {.Status = {.Code = "ok"},
        .Credentials = {.Username = bytesOf("monitor"),
                        .Password = std::vector<std::uint8_t>{0x00, 0x01, 0xff}}}},
      // The parts are flat: a nested Status object names no field.
      {R"({"Status":{"Code":"ok","Msg":"hidden"},"Credentials":{"Username":"bW9uaXRvcg=="}})", {}},
      // Only the first of two values counts.
      {R"( {"Code":"ok","Msg":"first"} {"Code":"failed","Msg":"second"})",
       {.Status = {.Code = "ok", .Msg = "first"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Made anew for each body, so that no value read in one case can pass for a result of the
    // next.
    ClusterResponse response;
    EXPECT_EQ(codec::readJson(c.body, response), std::nullopt);
    // The comparison covers all members, so a case also fails when a key lands in a field it
    // should not touch.
    EXPECT_EQ(response, c.expected);
  }
}

// The space and the exclamation mark are outside the base64 alphabet, so Username cannot be
// decoded. The keys after it must still be read, so the caller learns the failed status and its
// message along with the error.
TEST(Msgs, BadBase64IsReportedAfterTheRestIsRead) {
  ClusterResponse response;
  const auto error = codec::readJson(
      R"({"Results":["line"],"Username":"not base64!","Code":"failed","Msg":"no such cluster","Password":"cHc="})",
      response);
  EXPECT_NE(error, std::nullopt);
  // Username is left out of the expectation and must therefore be empty, with nothing kept from
  // the bad text; cHc= after it still decodes to pw.
  EXPECT_EQ(response, (ClusterResponse{.Results = std::vector<std::string>{"line"},
                                       .Status = {.Code = "failed", .Msg = "no such cluster"},
                                       .Credentials = {.Password = bytesOf("pw")}}));
}

// The first body mixes key cases and carries a Results list, which this record has no field for
// and skips. The second gives Version as a number where text is expected.
TEST(Msgs, VersionResponse) {
  VersionResponse response;
  EXPECT_EQ(codec::readJson(R"({"version":"4.1.0","Code":"ok","msg":"","Results":["ignored"]})", response),
            std::nullopt);
  EXPECT_EQ(response, (VersionResponse{.Version = "4.1.0", .Status = {.Code = "ok"}}));

  VersionResponse mismatch;
  const auto error = codec::readJson(R"({"Version":4,"Code":"failed","Msg":"down"})", mismatch);
  // Fails when there is no error as well as when the error does not name the record, so the name
  // string in the schema is part of what is tested.
  EXPECT_THAT(error, Optional(::testing::HasSubstr("VersionResponse")));
  // The number is not converted to text: Version stays empty, while the status after it is read as
  // usual.
  EXPECT_EQ(mismatch, (VersionResponse{.Status = {.Code = "failed", .Msg = "down"}}));
}

}  // namespace
}  // namespace vexa::msgs
