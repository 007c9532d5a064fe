#pragma once

// Small records for the codec tests: one field of every kind, an embedded part and a nested pair; and the
// kinds that resource metadata needs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec/schema.h"

namespace vexa::codec::samples {

struct Status {
  std::string Code;
  std::string Msg;
  bool operator==(const Status&) const = default;
  static const RecordInfo& schema();
};

struct Pair {
  std::string Cpu;
  std::string Memory;
  bool operator==(const Pair&) const = default;
  static const RecordInfo& schema();
};

// One field of every kind, with an embedded part between the others.
struct Sample {
  std::string Name;
  Status State;
  std::int32_t Count = 0;
  std::int64_t Total = 0;
  bool Enabled = false;
  TextList Items;
  Bytes Data;
  Pair Limits;
  bool operator==(const Sample&) const = default;
  static const RecordInfo& schema();
};

inline const RecordInfo& Status::schema() {
  static const RecordInfo info{"Status", {field<&Status::Code>("Code"), field<&Status::Msg>("Msg")}};
  return info;
}

inline const RecordInfo& Pair::schema() {
  static const RecordInfo info{"Pair", {field<&Pair::Cpu>("cpu"), field<&Pair::Memory>("memory")}};
  return info;
}

inline const RecordInfo& Sample::schema() {
  static const RecordInfo info{
      "Sample",
      {field<&Sample::Name>("name"), embedded<&Sample::State>(), field<&Sample::Count>("count"),
       field<&Sample::Total>("total"), field<&Sample::Enabled>("enabled"), field<&Sample::Items>("items"),
       field<&Sample::Data>("data"), field<&Sample::Limits>("limits")}};
  return info;
}

struct Phase : StrongText<Phase> {
  using StrongText::StrongText;
};

struct Entry {
  std::string Name{};
  std::optional<bool> On{};

  bool operator==(const Entry&) const = default;
  static const RecordInfo& schema() {
    static const RecordInfo info{"Entry", {field<&Entry::Name>("name"), field<&Entry::On>("on", omitEmpty)}};
    return info;
  }
};

// One field of each kind that resource metadata needs, none left out when empty.
struct Rich {
  TextMap Labels{};
  std::optional<std::vector<Entry>> Entries{};
  std::optional<Entry> Extra{};
  std::optional<std::int64_t> Grace{};
  std::optional<bool> Flag{};
  Time Created{};
  std::optional<Time> Deleted{};
  Phase State{};

  bool operator==(const Rich&) const = default;
  static const RecordInfo& schema() {
    static const RecordInfo info{
        "Rich",
        {field<&Rich::Labels>("labels"), field<&Rich::Entries>("entries"), field<&Rich::Extra>("extra"),
         field<&Rich::Grace>("grace"), field<&Rich::Flag>("flag"), field<&Rich::Created>("created"),
         field<&Rich::Deleted>("deleted"), field<&Rich::State>("state")}};
    return info;
  }
};

}  // namespace vexa::codec::samples
