#pragma once

// A parsed JSON value as the readers need it: members in input order with repeats kept, and numbers as the
// literal text they were written as, so that an integer field can tell 2 from 2.0.

#include <string>
#include <utility>
#include <vector>

namespace vexa::codec {

struct JsonMember;

struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // String: its text; Number: the literal
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;  // JsonMember{key, value}

  static JsonValue null();
  static JsonValue fromBool(bool value);
  static JsonValue number(std::string literal);
  static JsonValue string(std::string value);
  static JsonValue array();
  static JsonValue object();
};

struct JsonMember {
  std::string key;
  JsonValue value;

  JsonMember(std::string memberKey, JsonValue memberValue)
      : key(std::move(memberKey)), value(std::move(memberValue)) {}
};

inline JsonValue JsonValue::null() { return {}; }

inline JsonValue JsonValue::fromBool(bool value) {
  JsonValue v;
  v.type = Type::Bool;
  v.boolean = value;
  return v;
}

inline JsonValue JsonValue::number(std::string literal) {
  JsonValue v;
  v.type = Type::Number;
  v.text = std::move(literal);
  return v;
}

inline JsonValue JsonValue::string(std::string value) {
  JsonValue v;
  v.type = Type::String;
  v.text = std::move(value);
  return v;
}

inline JsonValue JsonValue::array() {
  JsonValue v;
  v.type = Type::Array;
  return v;
}

inline JsonValue JsonValue::object() {
  JsonValue v;
  v.type = Type::Object;
  return v;
}

}  // namespace vexa::codec
