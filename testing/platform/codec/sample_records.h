#pragma once

// Small records for the codec tests: one field of every kind, an embedded part and a nested pair.

#include <cstdint>
#include <string>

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

}  // namespace vexa::codec::samples
