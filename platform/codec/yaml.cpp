#include "platform/codec/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/codec/bind.h"
#include "platform/codec/json_value.h"
#include "platform/codec/visit.h"
#include "platform/codec/yaml_scalar.h"
#include "platform/text/quote.h"

namespace vexa::codec {
namespace {

constexpr std::string_view kConverting = "error converting YAML to JSON: ";
constexpr std::string_view kUnmarshaling = "error unmarshaling JSON: ";

// The parser keeps its own nesting on the heap; the walk below recurses once per level, so it stops here.
constexpr int kMaxDepth = 1000;

// Aliases let a short document stand for a huge tree. A plain document has about one node per byte, so a
// document that expands far beyond its size is refused rather than walked.
std::size_t nodeBudget(std::size_t documentSize) { return 100'000 + 8 * documentSize; }

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

struct Mark {
  std::size_t line = 0;  // from 1
  std::size_t column = 0;
};

std::string at(const Mark& mark) {
  return "line " + std::to_string(mark.line) + ", column " + std::to_string(mark.column);
}

Mark markOf(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

// A document the walk cannot turn into JSON, or one the parser rejects. Both stay inside this file.
struct ConversionFailure {
  std::string description;
};
struct ParseFailure {
  std::string description;
};

[[noreturn]] void fail(const Mark& mark, std::string_view what) {
  throw ConversionFailure{at(mark) + ": " + std::string(what)};
}

// The parser's own description: its problem where it found it, and what it was reading when that began.
// Reader errors (bad UTF-8, control characters) carry a byte offset only; the line is counted from it.
std::string parserProblem(const yaml_parser_t& parser, std::string_view document) {
  const std::string problem = parser.problem != nullptr ? parser.problem : "the document is not valid YAML";
  if (parser.error == YAML_READER_ERROR) {
    const std::size_t offset = std::min(parser.problem_offset, document.size());
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(document.begin(), document.begin() + offset, '\n'));
    return "line " + std::to_string(line) + ": " + problem;
  }
  if (parser.error == YAML_MEMORY_ERROR) return problem;
  std::string text = at(markOf(parser.problem_mark)) + ": " + problem;
  if (parser.context != nullptr) {
    text += " (" + std::string(parser.context) + " at " + at(markOf(parser.context_mark)) + ")";
  }
  return text;
}

// One parser event as the walk needs it, owned.
struct Event {
  enum class Kind { Scalar, SequenceStart, SequenceEnd, MappingStart, MappingEnd, Alias, DocumentEnd };

  Kind kind = Kind::DocumentEnd;
  Mark mark;
  std::string text;  // Scalar: its value
  std::string tag;   // Scalar: its resolved tag, empty when none was written
  bool plain = false;
  // Alias: the recorded events of the node it stands for.
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct ParserDeleter {
  void operator()(yaml_parser_t* parser) const {
    yaml_parser_delete(parser);
    delete parser;
  }
};
struct EventDeleter {
  void operator()(yaml_event_t* event) const { yaml_event_delete(event); }
};

// The parser's events of the first document. Events of anchored nodes are also kept on a tape, so that an
// alias can be read again later as the events of its node; nothing else is kept.
class LiveEvents {
 public:
  explicit LiveEvents(std::string_view document) : document_(document), parser_(new yaml_parser_t{}) {
    if (yaml_parser_initialize(parser_.get()) == 0) {
      delete parser_.release();
      throw ParseFailure{"the YAML parser could not be set up"};
    }
    yaml_parser_set_input_string(parser_.get(), reinterpret_cast<const unsigned char*>(document.data()),
                                 document.size());
  }

  // Whether the stream holds a document at all; reads up to its start.
  bool beginDocument() {
    yaml_event_t event;
    parse(event);  // stream start
    yaml_event_delete(&event);
    parse(event);
    const std::unique_ptr<yaml_event_t, EventDeleter> owner(&event);
    return event.type == YAML_DOCUMENT_START_EVENT;
  }

  const Event& next() {
    yaml_event_t raw;
    parse(raw);
    const std::unique_ptr<yaml_event_t, EventDeleter> owner(&raw);
    // The event's texts reuse their buffers from one event to the next.
    current_.mark = markOf(raw.start_mark);
    current_.text.clear();
    current_.tag.clear();
    current_.plain = false;
    const char* anchor = nullptr;
    switch (raw.type) {
      case YAML_SCALAR_EVENT:
        current_.kind = Event::Kind::Scalar;
        current_.text.assign(reinterpret_cast<const char*>(raw.data.scalar.value), raw.data.scalar.length);
        if (raw.data.scalar.tag != nullptr) current_.tag = reinterpret_cast<const char*>(raw.data.scalar.tag);
        current_.plain = raw.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        anchor = reinterpret_cast<const char*>(raw.data.scalar.anchor);
        break;
      case YAML_SEQUENCE_START_EVENT:
        current_.kind = Event::Kind::SequenceStart;
        anchor = reinterpret_cast<const char*>(raw.data.sequence_start.anchor);
        break;
      case YAML_MAPPING_START_EVENT:
        current_.kind = Event::Kind::MappingStart;
        anchor = reinterpret_cast<const char*>(raw.data.mapping_start.anchor);
        break;
      case YAML_SEQUENCE_END_EVENT:
        current_.kind = Event::Kind::SequenceEnd;
        break;
      case YAML_MAPPING_END_EVENT:
        current_.kind = Event::Kind::MappingEnd;
        break;
      case YAML_ALIAS_EVENT:
        current_.kind = Event::Kind::Alias;
        resolve(reinterpret_cast<const char*>(raw.data.alias.anchor), current_);
        break;
      default:  // the document's end; nothing after it is asked for
        current_.kind = Event::Kind::DocumentEnd;
        return current_;
    }
    record(anchor);
    return current_;
  }

  // After a failed walk: the rest of the document, so that a document the parser rejects is reported as such.
  // Not past the nesting limit: the parser's time per event grows with the nesting, and the walk has already
  // failed.
  void drain() {
    while (level_ <= kMaxDepth) {
      yaml_event_t raw;
      parse(raw);
      const std::unique_ptr<yaml_event_t, EventDeleter> owner(&raw);
      if (raw.type == YAML_DOCUMENT_END_EVENT || raw.type == YAML_STREAM_END_EVENT) return;
      if (raw.type == YAML_SEQUENCE_START_EVENT || raw.type == YAML_MAPPING_START_EVENT) ++level_;
      if (raw.type == YAML_SEQUENCE_END_EVENT || raw.type == YAML_MAPPING_END_EVENT) --level_;
    }
  }

  const std::vector<Event>& tape() const { return tape_; }

 private:
  struct OpenAnchor {
    std::string name;
    std::size_t begin;
    int level;  // the nesting outside the node: the node ends when the nesting is back to it
  };

  void parse(yaml_event_t& event) {
    if (yaml_parser_parse(parser_.get(), &event) == 0) throw ParseFailure{parserProblem(*parser_, document_)};
  }

  void resolve(const char* name, Event& alias) const {
    const auto found = anchors_.find(name);
    if (found != anchors_.end()) {
      alias.begin = found->second.first;
      alias.end = found->second.second;
      return;
    }
    const bool open =
        std::any_of(open_.begin(), open_.end(), [&](const OpenAnchor& a) { return a.name == name; });
    fail(alias.mark, open ? "found an alias inside the node of its own anchor" : "found undefined alias");
  }

  void record(const char* anchor) {
    const bool starts =
        current_.kind == Event::Kind::SequenceStart || current_.kind == Event::Kind::MappingStart;
    const bool ends = current_.kind == Event::Kind::SequenceEnd || current_.kind == Event::Kind::MappingEnd;
    if (anchor != nullptr) open_.push_back({anchor, tape_.size(), level_});
    level_ += starts ? 1 : ends ? -1 : 0;
    if (open_.empty()) return;
    tape_.push_back(current_);
    while (!open_.empty() && open_.back().level == level_) {
      anchors_[open_.back().name] = {open_.back().begin, tape_.size()};
      open_.pop_back();
    }
  }

  std::string_view document_;
  std::unique_ptr<yaml_parser_t, ParserDeleter> parser_;
  Event current_;
  std::vector<Event> tape_;
  std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> anchors_;
  std::vector<OpenAnchor> open_;
  int level_ = 0;  // nesting of the parser's events so far
};

// The document's events with every alias replaced by the events of its node, within the node budget.
class Events {
 public:
  Events(LiveEvents& live, std::size_t budget) : live_(live), budget_(budget) {}

  // The reference holds until the next call.
  const Event& next() {
    for (;;) {
      const Event* event = nullptr;
      if (replay_.empty()) {
        event = &live_.next();
      } else {
        auto& [position, end] = replay_.back();
        event = &live_.tape()[position++];
        if (position == end) replay_.pop_back();
      }
      if (event->kind == Event::Kind::Alias) {
        if (event->begin != event->end) replay_.emplace_back(event->begin, event->end);
        continue;
      }
      if (event->kind == Event::Kind::Scalar || event->kind == Event::Kind::SequenceStart ||
          event->kind == Event::Kind::MappingStart) {
        if (budget_ == 0) fail(event->mark, "aliases expand the document too far");
        --budget_;
      }
      return *event;
    }
  }

 private:
  LiveEvents& live_;
  std::size_t budget_;
  std::vector<std::pair<std::size_t, std::size_t>> replay_;
};

// What a node is read into. Only text targets turn typed scalars into text; everything else keeps the types.
// Skip: a node under a key that names no field; it is checked like any other and then dropped. The record's
// shape is all that is needed: matching keys does not touch the record itself.
struct Target {
  enum class Role { Skip, Typed, Text, TextList, TextMap, Record, RecordList };
  Role role = Role::Skip;
  const RecordInfo* record = nullptr;  // for Record and RecordList
};

// Texts take typed scalars as text; times are written as text too.
struct TargetOf {
  Target operator()(const std::string*) const { return {.role = Target::Role::Text}; }
  Target operator()(const Time*) const { return {.role = Target::Role::Text}; }
  Target operator()(const std::vector<std::string>*) const { return {.role = Target::Role::TextList}; }
  Target operator()(const TextMap*) const { return {.role = Target::Role::TextMap}; }
  template <class T>
  Target operator()(const std::optional<T>*) const {
    return (*this)(static_cast<const T*>(nullptr));
  }
  template <class T>
  Target operator()(const T*) const {
    return {.role = Target::Role::Typed};
  }
  Target operator()(RecordRef<const void*> nested) const {
    return {.role = Target::Role::Record, .record = &nested.info};
  }
  Target operator()(OptionalRecordRef<const void*> optional) const {
    return {.role = Target::Role::Record, .record = &optional.info};
  }
  Target operator()(RecordListRef<const void*> list) const {
    return {.role = Target::Role::RecordList, .record = &list.info};
  }
  Target operator()(EmbeddedRef<const void*>) const {
    return {.role = Target::Role::Typed};
  }  // never: flattened
};

Target targetOf(const BoundField* field) {
  if (field == nullptr) return {};
  return visitField(*field->info, static_cast<const void*>(nullptr), TargetOf{});
}

// Where a node stands, for error texts: they name the key, never a scalar's value (it may be a password).
struct Place {
  enum class Kind { Document, Value, Element, Key };
  Kind kind = Kind::Document;
  std::string_view key;

  std::string describe() const {
    switch (kind) {
      case Kind::Value:
        return "the value of " + text::quoteWord(key);
      case Kind::Element:
        return "an element of " + text::quoteWord(key);
      case Kind::Key:
        return "a mapping key";
      case Kind::Document:
        break;
    }
    return "the document";
  }
};

// A scalar with an explicit core tag is typed by its text like a plain one, and must come out as that type.
std::optional<PlainScalar> typedScalar(const Event& event, const Place& place) {
  if (event.tag.empty()) {
    if (!event.plain) return std::nullopt;
    return typePlainScalar(event.text);
  }
  if (!event.tag.starts_with(kCoreTagPrefix)) return std::nullopt;
  const std::string_view type = std::string_view(event.tag).substr(kCoreTagPrefix.size());
  std::optional<PlainScalar::Type> wanted;
  if (type == "null") wanted = PlainScalar::Type::Null;
  if (type == "bool") wanted = PlainScalar::Type::Bool;
  if (type == "int") wanted = PlainScalar::Type::Int;
  if (type == "float") wanted = PlainScalar::Type::Float;
  if (!wanted) return std::nullopt;

  PlainScalar scalar = typePlainScalar(event.text);
  if (*wanted == PlainScalar::Type::Float && scalar.type == PlainScalar::Type::Int) {
    const double magnitude = static_cast<double>(scalar.magnitude);
    scalar.type = PlainScalar::Type::Float;
    scalar.number = scalar.negative ? -magnitude : magnitude;
  }
  if (scalar.type != *wanted) fail(event.mark, place.describe() + " is not a valid !!" + std::string(type));
  return scalar;
}

class Converter {
 public:
  explicit Converter(Events& events) : events_(events) {}

  // The node that begins with the given event. The event is only valid until the next one is read.
  JsonValue walk(const Event& first, const Target& target, const Place& place, int depth) {
    switch (first.kind) {
      case Event::Kind::Scalar:
        return scalar(first, target, place);
      case Event::Kind::SequenceStart:
        return sequence(first, target, place, depth + 1);
      case Event::Kind::MappingStart:
        return mapping(first, target, depth + 1);
      default:
        fail(first.mark, "found an unexpected event");  // the parser's grammar rules this out
    }
  }

 private:
  static void checkDepth(const Event& event, int depth) {
    if (depth > kMaxDepth) fail(event.mark, "nested more than " + std::to_string(kMaxDepth) + " levels deep");
  }

  JsonValue scalar(const Event& event, const Target& target, const Place& place) {
    const std::optional<PlainScalar> typed = typedScalar(event, place);
    if (target.role == Target::Role::Skip) {
      if (typed && typed->type == PlainScalar::Type::Float && !std::isfinite(typed->number)) {
        fail(event.mark, place.describe() + " is not a finite number and has no JSON form");
      }
      return JsonValue::null();
    }
    if (!typed || typed->type == PlainScalar::Type::Text) return JsonValue::string(event.text);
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
          fail(event.mark, place.describe() + " is not a finite number and has no JSON form");
        }
        return JsonValue::number(numberLiteral(*typed));
      case PlainScalar::Type::Text:
        break;
    }
    return JsonValue::string(event.text);
  }

  // Only a list field keeps its elements; any other target rejects a sequence whatever it holds, so the
  // elements are checked and dropped.
  JsonValue sequence(const Event& start, const Target& target, const Place& place, int depth) {
    checkDepth(start, depth);
    Target element;
    if (target.role == Target::Role::TextList) element = {.role = Target::Role::Text};
    if (target.role == Target::Role::RecordList)
      element = {.role = Target::Role::Record, .record = target.record};
    const Place elementPlace{.kind = Place::Kind::Element, .key = place.key};
    JsonValue array = target.role == Target::Role::Skip ? JsonValue::null() : JsonValue::array();
    for (;;) {
      const Event& event = events_.next();
      if (event.kind == Event::Kind::SequenceEnd) return array;
      JsonValue item = walk(event, element, elementPlace, depth);
      if (element.role != Target::Role::Skip) array.items.push_back(std::move(item));
    }
  }

  // Members whose key names no field are checked and dropped: they cost no memory.
  JsonValue mapping(const Event& start, const Target& target, int depth) {
    checkDepth(start, depth);
    const bool keeps = target.role == Target::Role::Record || target.role == Target::Role::TextMap;
    std::vector<BoundField> fields;
    if (target.role == Target::Role::Record) fields = flatten(*target.record, nullptr);
    JsonValue object = target.role == Target::Role::Skip ? JsonValue::null() : JsonValue::object();
    for (;;) {
      const Event& keyEvent = events_.next();
      if (keyEvent.kind == Event::Kind::MappingEnd) return object;
      std::string name = key(keyEvent);
      Target valueTarget;
      if (target.role == Target::Role::TextMap) valueTarget = {.role = Target::Role::Text};
      if (target.role == Target::Role::Record) valueTarget = targetOf(matchKey(fields, name));
      JsonValue value = walk(events_.next(), valueTarget, {.kind = Place::Kind::Value, .key = name}, depth);
      if (keeps && valueTarget.role != Target::Role::Skip) {
        object.members.emplace_back(std::move(name), std::move(value));
      }
    }
  }

  // Keys become text: numbers and flags by their text form, so that they can still name a field.
  static std::string key(const Event& event) {
    switch (event.kind) {
      case Event::Kind::SequenceStart:
        fail(event.mark, "a sequence cannot be a mapping key");
      case Event::Kind::MappingStart:
        fail(event.mark, "a mapping cannot be a mapping key");
      default:
        break;
    }
    const std::optional<PlainScalar> typed = typedScalar(event, {.kind = Place::Kind::Key, .key = {}});
    if (!typed || typed->type == PlainScalar::Type::Text) return event.text;
    if (typed->type == PlainScalar::Type::Null) fail(event.mark, "a null value cannot be a mapping key");
    return keyText(*typed);
  }

  Events& events_;
};

std::optional<std::string> convert(std::string_view document, JsonValue& value, const RecordInfo& info) {
  try {
    LiveEvents live(document);
    if (!live.beginDocument()) return std::nullopt;
    std::optional<std::string> failure;
    try {
      Events events(live, nodeBudget(document.size()));
      Converter converter(events);
      value = converter.walk(events.next(), {.role = Target::Role::Record, .record = &info}, {}, 0);
      // The document's end: only here has the parser checked what follows the root node.
      events.next();
      return std::nullopt;
    } catch (const ConversionFailure& conversion) {
      failure = conversion.description;
    }
    live.drain();
    return failure;
  } catch (const ConversionFailure& conversion) {
    return conversion.description;
  } catch (const ParseFailure& parse) {
    return parse.description;
  }
}

}  // namespace

std::optional<std::string> readYamlRecord(std::string_view document, const RecordInfo& info, void* record) {
  JsonValue value;
  if (std::optional<std::string> failure = convert(document, value, info)) {
    return std::string(kConverting) + *failure;
  }
  if (value.type == JsonValue::Type::Null) return std::nullopt;
  if (std::optional<std::string> misfit = bindRecord(value, info, record)) {
    return std::string(kUnmarshaling) + *misfit;
  }
  return std::nullopt;
}

}  // namespace vexa::codec
