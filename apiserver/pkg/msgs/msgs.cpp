/*
 * Ties the message structs to their JSON form through one table per struct, which lists the keys
 * in order and binds each to a member by a member pointer fixed at compile time. The codec works
 * from these tables: writing follows the listed order, and reading looks a key up without regard
 * to case. A plain field appears under its own key, while an embedded part has no key and
 * contributes its own table's keys at that position. Changing a string or the order here therefore
 * changes the wire form, even though the structs stay the same.
 */
#include "apiserver/pkg/msgs/msgs.h"

namespace vexa::msgs {

const codec::RecordInfo& RequestHeader::schema() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid; the language runs this initialisation once even when several threads arrive together.
  // The leading string names the record rather than a key: it does not appear in the JSON, but a
  // read error can quote it.
  static const codec::RecordInfo info{"RequestHeader",
                                      {
                                          codec::field<&RequestHeader::Name>("Name"),
                                          codec::field<&RequestHeader::Namespace>("Namespace"),
                                      }};
  return info;
}

// These keys are lower case, unlike those of the messages around them. All five sections are
// written even when nobody filled them, so an untouched Persistence still goes out with enabled
// false and empty texts.
const codec::RecordInfo& CreateSpec::schema() {
  static const codec::RecordInfo info{"CreateSpec",
                                      {
                                          codec::field<&CreateSpec::Database>("database"),
                                          codec::field<&CreateSpec::QueryRouter>("queryrouter"),
                                          codec::field<&CreateSpec::Backup>("backup"),
                                          codec::field<&CreateSpec::Persistence>("persistence"),
                                          codec::field<&CreateSpec::Resources>("resources"),
                                      }};
  return info;
}

// Spec is a field and not an embedded part, so its sections sit one level down, as in
// {"Name":"db1","Namespace":"vexa","Spec":{"database":{...}}}.
const codec::RecordInfo& CreateClusterRequest::schema() {
  static const codec::RecordInfo info{"CreateClusterRequest",
                                      {
                                          codec::field<&CreateClusterRequest::Name>("Name"),
                                          codec::field<&CreateClusterRequest::Namespace>("Namespace"),
                                          codec::field<&CreateClusterRequest::Spec>("Spec"),
                                      }};
  return info;
}

// Name and Namespace are listed again because this struct has its own members for them. A key
// renamed in RequestHeader::schema() does not change here, nor in the create and scale tables, so
// the four must be kept in step by hand.
const codec::RecordInfo& DeleteClusterRequest::schema() {
  static const codec::RecordInfo info{"DeleteClusterRequest",
                                      {
                                          codec::field<&DeleteClusterRequest::Name>("Name"),
                                          codec::field<&DeleteClusterRequest::Namespace>("Namespace"),
                                          codec::field<&DeleteClusterRequest::DeleteData>("DeleteData"),
                                      }};
  return info;
}

// The count is a top-level "StandbyCount" here, while a create request carries it as
// "standbyCount" inside Spec's database section.
const codec::RecordInfo& ScaleClusterRequest::schema() {
  static const codec::RecordInfo info{"ScaleClusterRequest",
                                      {
                                          codec::field<&ScaleClusterRequest::Name>("Name"),
                                          codec::field<&ScaleClusterRequest::Namespace>("Namespace"),
                                          codec::field<&ScaleClusterRequest::StandbyCount>("StandbyCount"),
                                      }};
  return info;
}

// The embedded entry takes no key, since RequestHeader's table supplies Name and Namespace;
// standing first, it puts them ahead of the restore fields. R::RequestHeader means the member
// here, not the type of the same name.
const codec::RecordInfo& RestoreClusterRequest::schema() {
  using R = RestoreClusterRequest;
  static const codec::RecordInfo info{"RestoreClusterRequest",
                                      {
                                          codec::embedded<&R::RequestHeader>(),
                                          codec::field<&R::RestoreFile>("RestoreFile"),
                                          codec::field<&R::BackupId>("BackupId"),
                                          codec::field<&R::RestoreTimestamp>("RestoreTimestamp"),
                                      }};
  return info;
}

// Both switches are written when false too, so the receiver sees "GetCredentials":false and not a
// missing key.
const codec::RecordInfo& ShowClusterRequest::schema() {
  using R = ShowClusterRequest;
  static const codec::RecordInfo info{"ShowClusterRequest",
                                      {
                                          codec::embedded<&R::RequestHeader>(),
                                          codec::field<&R::OutputFormat>("OutputFormat"),
                                          codec::field<&R::GetCredentials>("GetCredentials"),
                                          codec::field<&R::SuppressLogs>("SuppressLogs"),
                                      }};
  return info;
}

// NumBackupsToKeep is a 64-bit number here and goes out bare, as 2; the backup section of a create
// request holds the same setting as text and sends "3" in quotes.
const codec::RecordInfo& BackupClusterRequest::schema() {
  using R = BackupClusterRequest;
  static const codec::RecordInfo info{"BackupClusterRequest",
                                      {
                                          codec::embedded<&R::RequestHeader>(),
                                          codec::field<&R::Method>("Method"),
                                          codec::field<&R::Schedule>("Schedule"),
                                          codec::field<&R::CompressBackup>("CompressBackup"),
                                          codec::field<&R::NumBackupsToKeep>("NumBackupsToKeep"),
                                      }};
  return info;
}

// Both responses embed this record, so Code and Msg appear at their top level. A key added to
// either response must differ from these by more than case, because reading ignores case.
const codec::RecordInfo& Status::schema() {
  static const codec::RecordInfo info{"Status",
                                      {
                                          codec::field<&Status::Code>("Code"),
                                          codec::field<&Status::Msg>("Msg"),
                                      }};
  return info;
}

// Both members are raw bytes that travel as base64 text: "bW9uaXRvcg==" is read as the seven bytes
// of monitor.
const codec::RecordInfo& Credentials::schema() {
  static const codec::RecordInfo info{"Credentials",
                                      {
                                          codec::field<&Credentials::Username>("Username"),
                                          codec::field<&Credentials::Password>("Password"),
                                      }};
  return info;
}

// The order matters for writing alone; a reply may bring Username before Code and is still read in
// full.
const codec::RecordInfo& ClusterResponse::schema() {
  static const codec::RecordInfo info{"ClusterResponse",
                                      {
                                          codec::field<&ClusterResponse::Results>("Results"),
                                          codec::embedded<&ClusterResponse::Status>(),
                                          codec::embedded<&ClusterResponse::Credentials>(),
                                      }};
  return info;
}

// This table has no Results entry, so a reply that carries one has it skipped, not reported as an
// error.
const codec::RecordInfo& VersionResponse::schema() {
  static const codec::RecordInfo info{"VersionResponse",
                                      {
                                          codec::field<&VersionResponse::Version>("Version"),
                                          codec::embedded<&VersionResponse::Status>(),
                                      }};
  return info;
}

}  // namespace vexa::msgs
