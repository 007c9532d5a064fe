#include "platform/codec/yaml.h"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "platform/codec/bind.h"
#include "platform/codec/json_value.h"
#include "platform/codec/yaml_scalar.h"
#include "platform/text/quote.h"

namespace vexa::codec {
namespace {

constexpr std::string_view kConverting = "error converting YAML to JSON: ";
constexpr std::string_view kUnmarshaling = "error unmarshaling JSON: ";

// The parser rejects deeper flow or block nesting by itself; aliases can still build deeper (even cyclic)
// trees, and the walk below recurses once per level.
constexpr int kMaxDepth = 1000;

// Aliases let a short document stand for a huge tree. A plain document has about one node per byte, so a
// document that expands far beyond its size is refused rather than walked.
std::size_t nodeBudget(std::size_t documentSize) { return 100'000 + 8 * documentSize; }

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

std::string atLine(const YAML::Mark& mark, std::string_view what) {
  if (mark.is_null() || mark.line < 0) return std::string(what);
  return "line " + std::to_string(mark.line + 1) + ": " + std::string(what);
}

struct ConversionFailure {
  std::string description;
};

[[noreturn]] void fail(const YAML::Mark& mark, std::string_view what) {
  throw ConversionFailure{atLine(mark, what)};
}

// What a node is read into. Only text targets turn typed scalars into text; everything else keeps the types.
// The record's shape is all that is needed: matching keys does not touch the record itself.
struct Target {
  enum class Role { Typed, Text, TextList, TextMap, Record, RecordList };
  Role role = Role::Typed;
  const RecordInfo* record = nullptr;  // for Record and RecordList
};

Target targetOf(const FieldInfo* field) {
  if (field == nullptr) return {};
  switch (field->kind) {
    case Kind::Text:
    case Kind::Time:
    case Kind::OptionalTime:
      return {.role = Target::Role::Text};
    case Kind::TextList:
      return {.role = Target::Role::TextList};
    case Kind::TextMap:
      return {.role = Target::Role::TextMap};
    case Kind::Record:
    case Kind::OptionalRecord:
      return {.role = Target::Role::Record, .record = &field->nested()};
    case Kind::RecordList:
      return {.role = Target::Role::RecordList, .record = &field->nested()};
    default:
      return {};
  }
}

// A scalar with an explicit core tag is typed by its text like a plain one, and must come out as that type.
std::optional<PlainScalar> taggedScalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (tag == "?") return typePlainScalar(node.Scalar());
  if (!tag.starts_with(kCoreTagPrefix)) return std::nullopt;
  const std::string_view type = std::string_view(tag).substr(kCoreTagPrefix.size());
  std::optional<PlainScalar::Type> wanted;
  if (type == "null") wanted = PlainScalar::Type::Null;
  if (type == "bool") wanted = PlainScalar::Type::Bool;
  if (type == "int") wanted = PlainScalar::Type::Int;
  if (type == "float") wanted = PlainScalar::Type::Float;
  if (!wanted) return std::nullopt;

  PlainScalar scalar = typePlainScalar(node.Scalar());
  if (*wanted == PlainScalar::Type::Float && scalar.type == PlainScalar::Type::Int) {
    const double magnitude = static_cast<double>(scalar.magnitude);
    scalar.type = PlainScalar::Type::Float;
    scalar.number = scalar.negative ? -magnitude : magnitude;
  }
  if (scalar.type != *wanted) {
    fail(node.Mark(), "cannot read " + text::quoteWord(node.Scalar()) + " as !!" + std::string(type));
  }
  return scalar;
}

class Converter {
 public:
  explicit Converter(std::size_t budget) : budget_(budget) {}

  JsonValue walk(const YAML::Node& node, const Target& target, int depth) {
    if (depth > kMaxDepth)
      fail(node.Mark(), "nested more than " + std::to_string(kMaxDepth) + " levels deep");
    if (budget_ == 0) fail(node.Mark(), "aliases expand the document too far");
    --budget_;
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return JsonValue::null();
      case YAML::NodeType::Scalar:
        return scalar(node, target);
      case YAML::NodeType::Sequence: {
        Target element;
        if (target.role == Target::Role::TextList) element = {.role = Target::Role::Text};
        if (target.role == Target::Role::RecordList)
          element = {.role = Target::Role::Record, .record = target.record};
        JsonValue array = JsonValue::array();
        for (auto it = node.begin(); it != node.end(); ++it)
          array.items.push_back(walk(*it, element, depth + 1));
        return array;
      }
      case YAML::NodeType::Map:
        return mapping(node, target, depth);
    }
    return JsonValue::null();
  }

 private:
  JsonValue scalar(const YAML::Node& node, const Target& target) {
    const std::optional<PlainScalar> typed = taggedScalar(node);
    if (!typed || typed->type == PlainScalar::Type::Text) return JsonValue::string(node.Scalar());
    switch (typed->type) {
      case PlainScalar::Type::Null:
        return JsonValue::null();
      case PlainScalar::Type::Bool:
        if (target.role == Target::Role::Text) return JsonValue::string(scalarText(*typed));
        return JsonValue::fromBool(typed->boolean);
      case PlainScalar::Type::Int:
      case PlainScalar::Type::Float:
        if (target.role == Target::Role::Text) return JsonValue::string(scalarText(*typed));
        if (typed->type == PlainScalar::Type::Float && !std::isfinite(typed->number)) {
          fail(node.Mark(), "cannot convert " + node.Scalar() + " to a JSON number");
        }
        return JsonValue::number(numberLiteral(*typed));
      case PlainScalar::Type::Text:
        break;
    }
    return JsonValue::string(node.Scalar());
  }

  JsonValue mapping(const YAML::Node& node, const Target& target, int depth) {
    std::vector<const FieldInfo*> fields;
    if (target.role == Target::Role::Record) fields = flattenFields(*target.record);
    JsonValue object = JsonValue::object();
    for (auto it = node.begin(); it != node.end(); ++it) {
      std::string name = key(it->first);
      const Target valueTarget = target.role == Target::Role::TextMap ? Target{.role = Target::Role::Text}
                                                                      : targetOf(matchField(fields, name));
      JsonValue value = walk(it->second, valueTarget, depth + 1);
      object.members.emplace_back(std::move(name), std::move(value));
    }
    return object;
  }

  // Keys become text: numbers and flags by their text form, so that they can still name a field.
  static std::string key(const YAML::Node& node) {
    switch (node.Type()) {
      case YAML::NodeType::Sequence:
        fail(node.Mark(), "a sequence cannot be a mapping key");
      case YAML::NodeType::Map:
        fail(node.Mark(), "a mapping cannot be a mapping key");
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        fail(node.Mark(), "a null value cannot be a mapping key");
      case YAML::NodeType::Scalar:
        break;
    }
    const std::optional<PlainScalar> typed = taggedScalar(node);
    if (!typed || typed->type == PlainScalar::Type::Text) return node.Scalar();
    if (typed->type == PlainScalar::Type::Null) fail(node.Mark(), "a null value cannot be a mapping key");
    return keyText(*typed);
  }

  std::size_t budget_;
};

}  // namespace

std::optional<std::string> readYamlRecord(std::string_view document, const RecordInfo& info, void* record) {
  try {
    const YAML::Node root = YAML::Load(std::string(document));
    Converter converter(nodeBudget(document.size()));
    const JsonValue value = converter.walk(root, {.role = Target::Role::Record, .record = &info}, 0);
    if (value.type == JsonValue::Type::Null) return std::nullopt;
    if (std::optional<std::string> misfit = bindRecord(value, info, record)) {
      return std::string(kUnmarshaling) + *misfit;
    }
    return std::nullopt;
  } catch (const ConversionFailure& failure) {
    return std::string(kConverting) + failure.description;
  } catch (const YAML::DeepRecursion& error) {
    // The parser's own text for this case does not say what went wrong.
    return std::string(kConverting) + atLine(error.mark, "the document is nested too deeply");
  } catch (const YAML::Exception& error) {
    return std::string(kConverting) + atLine(error.mark, error.msg);
  } catch (const std::exception& error) {
    return std::string(kConverting) + error.what();
  }
}

}  // namespace vexa::codec
