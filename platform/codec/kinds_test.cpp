// The kinds that resource metadata needs (text maps, lists of records, optional records, numbers and flags,
// times, texts of their own type) and leaving empty members out, through the writer and both readers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec/json.h"
#include "platform/codec/time.h"
#include "platform/codec/yaml.h"
#include "testing/platform/codec/sample_records.h"

namespace vexa::codec {
namespace {

using namespace std::chrono;

Time at(sys_seconds instant) { return Time{instant}; }
const Time kNoon = at(sys_days{2026y / December / 16} + 12h);

using samples::Entry;
using samples::Phase;
using samples::Rich;

// Every kind, each left out when empty.
struct Sparse {
  std::string Text{};
  std::int32_t Small = 0;
  std::int64_t Large = 0;
  bool Flag = false;
  TextList Texts{};
  Bytes Data{};
  // A nested record is never empty, so omitEmpty has no effect here and this member is in every
  // output; fields listed before it end up in Case::before below, the later ones in Case::after.
  samples::Pair Pair{};
  TextMap Labels{};
  std::optional<std::vector<Entry>> Entries{};
  std::optional<Entry> Extra{};
  std::optional<std::int64_t> Grace{};
  std::optional<bool> Maybe{};
  Time Created{};
  std::optional<Time> Deleted{};
  Phase State{};

  // The order of this list, not of the members, sets the order of the output. The local static
  // keeps the FieldInfo objects alive for the BoundField pointers that flatten hands out.
  static const RecordInfo& schema() {
    static const RecordInfo info{
        "Sparse",
        {field<&Sparse::Text>("text", omitEmpty), field<&Sparse::Small>("small", omitEmpty),
         field<&Sparse::Large>("large", omitEmpty), field<&Sparse::Flag>("flag", omitEmpty),
         field<&Sparse::Texts>("texts", omitEmpty), field<&Sparse::Data>("data", omitEmpty),
         field<&Sparse::Pair>("pair", omitEmpty), field<&Sparse::Labels>("labels", omitEmpty),
         field<&Sparse::Entries>("entries", omitEmpty), field<&Sparse::Extra>("extra", omitEmpty),
         field<&Sparse::Grace>("grace", omitEmpty), field<&Sparse::Maybe>("maybe", omitEmpty),
         field<&Sparse::Created>("created", omitEmpty), field<&Sparse::Deleted>("deleted", omitEmpty),
         field<&Sparse::State>("state", omitEmpty)}};
    return info;
  }
};

// Sets every member to something other than its default, so that a read that clears, keeps or
// replaces one shows up. Flag is false but present, which differs from absent.
Rich filled() {
  Rich r;
  // Given out of order; the map sorts them by byte as B (0x42), a (0x61), a b, b (0x62) and é
  // (0xc3), where a precedes a b because a prefix sorts first.
  r.Labels = {{"b", "2"}, {"a", "<1>"}, {"B", ""}, {"\xc3\xa9", "e"}, {"a b", "x"}};
  r.Entries = std::vector<Entry>{{"one", true}, {"two", std::nullopt}};
  r.Extra = Entry{"x", false};
  r.Grace = -30;
  r.Flag = false;
  r.Created = kNoon;
  r.Deleted = at(sys_days{1999y / January / 2} + 3h + 4min + 5s);
  r.State = Phase{"running"};
  return r;
}

TEST(KindsWrite, EveryNewKindAbsentAndPresent) {
  EXPECT_EQ(writeJson(Rich{}),
            R"({"labels":{},"entries":null,"extra":null,"grace":null,"flag":null,"created":null,)"
            R"("deleted":null,"state":""})");
  // Map keys in byte order: upper case before lower, a space before letters, UTF-8 last.
  EXPECT_EQ(writeJson(filled()),
            R"({"labels":{"B":"","a":"\u003c1\u003e","a b":"x","b":"2","é":"e"},)"
            R"("entries":[{"name":"one","on":true},{"name":"two"}],"extra":{"name":"x","on":false},)"
            R"("grace":-30,"flag":false,"created":"2026-12-16T12:00:00Z","deleted":"1999-01-02T03:04:05Z",)"
            R"("state":"running"})");

  Rich empty;
  empty.Entries = std::vector<Entry>{};
  empty.Extra = Entry{};
  empty.Deleted = Time{};  // present but zero: null, as the zero time always is
  EXPECT_EQ(writeJson(empty),
            R"({"labels":{},"entries":[],"extra":{"name":""},"grace":null,"flag":null,"created":null,)"
            R"("deleted":null,"state":""})");
}

TEST(KindsWrite, EmptyMembersAreLeftOutWhenTheFieldSaysSo) {
  // A nested record is never empty, so it alone remains of an empty record.
  EXPECT_EQ(writeJson(Sparse{}), R"({"pair":{"cpu":"","memory":""}})");

  const std::string pair = R"("pair":{"cpu":"","memory":""})";
  struct Case {
    const char* name;
    void (*change)(Sparse&);
    // before ends with a comma and after starts with one, so either can be joined to pair as it
    // stands. A case that gives neither expects the change to write nothing.
    std::string before{}, after{};  // the members the change adds before and after "pair"
  };
  // Optional scalars are empty only when absent, so Grace = 0 and Maybe = false are written, while
  // a plain Small of 0 or Flag of false is not. An optional list is left out also when it is
  // present but has no items.
  const Case cases[] = {
      {"text", [](Sparse& s) { s.Text = "t"; }, R"("text":"t",)"},
      {"int32", [](Sparse& s) { s.Small = -1; }, R"("small":-1,)"},
      {"int64", [](Sparse& s) { s.Large = 1; }, R"("large":1,)"},
      {"flag", [](Sparse& s) { s.Flag = true; }, R"("flag":true,)"},
      {"text list", [](Sparse& s) { s.Texts = {{"a"}}; }, R"("texts":["a"],)"},
      {"empty text list", [](Sparse& s) { s.Texts = std::vector<std::string>{}; }},
      {"bytes", [](Sparse& s) { s.Data = {{1}}; }, R"("data":"AQ==",)"},
      {"empty bytes", [](Sparse& s) { s.Data = std::vector<std::uint8_t>{}; }},
      {"map",
       [](Sparse& s) {
         // The map holds one key, so it is not empty, though the text under that key is.
         s.Labels = {{"k", ""}};
       },
       "", R"(,"labels":{"k":""})"},
      {"record list", [](Sparse& s) { s.Entries = {{Entry{}}}; }, "", R"(,"entries":[{"name":""}])"},
      {"empty record list", [](Sparse& s) { s.Entries = std::vector<Entry>{}; }},
      {"optional record", [](Sparse& s) { s.Extra = Entry{}; }, "", R"(,"extra":{"name":""})"},
      {"optional int64", [](Sparse& s) { s.Grace = 0; }, "", R"(,"grace":0)"},
      {"optional bool", [](Sparse& s) { s.Maybe = false; }, "", R"(,"maybe":false)"},
      {"time", [](Sparse& s) { s.Created = kNoon; }, "", R"(,"created":"2026-12-16T12:00:00Z")"},
      {"optional time", [](Sparse& s) { s.Deleted = kNoon; }, "", R"(,"deleted":"2026-12-16T12:00:00Z")"},
      {"strong text", [](Sparse& s) { s.State = Phase{"up"}; }, "", R"(,"state":"up")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sparse record;
    c.change(record);
    EXPECT_EQ(writeJson(record), "{" + c.before + pair + c.after + "}");
  }
}

TEST(KindsRead, WrittenRecordsReadBackEqual) {
  for (const Rich& record : {Rich{}, filled()}) {
    const std::string body = writeJson(record);
    SCOPED_TRACE(body);
    Rich back = filled();  // null members must also clear what was there
    // In the Rich{} round the body has "labels":{}, which adds nothing and removes nothing, so
    // without this the five labels from filled() would remain and the comparison would fail.
    back.Labels.clear();   // a map takes entries in addition to those it has
    EXPECT_EQ(readJson(body, back), std::nullopt);
    EXPECT_EQ(back, record);
  }
}

// Each document is read over a filled() record and the outcome compared with a second filled()
// that change has altered, so members the document does not name must keep their values.
TEST(KindsRead, ValuesOfEachKind) {
  struct Case {
    std::string json;
    void (*change)(Rich&);   // from filled(); nullptr for no change
    std::string error = {};  // empty, or the misfit reported
  };
  // A misfit does not stop the read: in the case with the bad created time the error is reported,
  // yet state still becomes up. A member whose whole value does not fit keeps what it had, and
  // null leaves the plain text state as it was. Keys match in any letter case, as LABELS shows.
  const Case cases[] = {
      // Maps take entries in addition to those they hold; null clears them, a null entry is the empty text.
      {R"({"labels":{"a":"new","c":null}})", [](Rich& r) { r.Labels["a"] = "new", r.Labels["c"] = ""; }},
      {R"({"labels":null})", [](Rich& r) { r.Labels.clear(); }},
      {R"({"LABELS":{"z":1,"y":"ok"}})", [](Rich& r) { r.Labels["y"] = "ok"; },
       "cannot unmarshal number 1 into field Rich.labels of type string"},
      {R"({"labels":["a"]})", nullptr,
       "cannot unmarshal array into field Rich.labels of type map[string]string"},
      // A list of records is made afresh; null elements stay empty records.
      {R"({"entries":[{"NAME":"n"},null,{"on":null}]})",
       [](Rich& r) {
         // The first entry of filled() had On set to true; the new Entry{"n"} has it absent, since
         // nothing of the old list is carried over.
         r.Entries = {{Entry{"n"}, Entry{}, Entry{}}};
       }},
      {R"({"entries":[]})", [](Rich& r) { r.Entries = std::vector<Entry>{}; }},
      {R"({"entries":null})", [](Rich& r) { r.Entries.reset(); }},
      {R"({"entries":[1,{"name":"b"}]})",
       [](Rich& r) {
         // The misfit leaves an empty record in its place, so the list still has two items and b
         // stays at index 1.
         r.Entries = {{Entry{}, Entry{"b"}}};
       },
       "cannot unmarshal number 1 into field Rich.entries of type Entry"},
      {R"({"entries":{}})", nullptr, "cannot unmarshal object into field Rich.entries of type []Entry"},
      // An optional record is read into the record it holds, or a new one.
      {R"({"extra":{"on":true}})", [](Rich& r) { r.Extra->On = true; }},
      {R"({"extra":null})", [](Rich& r) { r.Extra.reset(); }},
      {R"({"extra":"x"})", nullptr, "cannot unmarshal string into field Rich.extra of type Entry"},
      {R"({"grace":9223372036854775807,"flag":true})",
       [](Rich& r) {
         // The largest int64 must arrive exactly; a detour through double would round it to
         // 9223372036854775808.
         r.Grace = INT64_MAX;
         r.Flag = true;
       }},
      {R"({"grace":null,"flag":null})",
       [](Rich& r) {
         r.Grace.reset();
         r.Flag.reset();
       }},
      {R"({"grace":1.5})", nullptr, "cannot unmarshal number 1.5 into field Rich.grace of type int64"},
      {R"({"flag":"true"})", nullptr, "cannot unmarshal string into field Rich.flag of type bool"},
      // Times are RFC 3339 in any offset, kept to the second in UTC; null is the zero time.
      {R"({"created":"2026-12-16T13:30:00.999+01:30","deleted":"2026-12-16T12:00:00Z"})",
       [](Rich& r) {
         // 13:30:00.999 at +01:30 is 12:00:00.999 in UTC, and the fraction is cut off, not rounded
         // up to 12:00:01.
         r.Created = at(sys_days{2026y / December / 16} + 12h);
         r.Deleted = kNoon;
       }},
      {R"({"created":null,"deleted":null})",
       [](Rich& r) {
         r.Created = Time{};
         r.Deleted.reset();
       }},
      {R"({"created":"2026-12-16 12:00:00","state":"up"})", [](Rich& r) { r.State = Phase{"up"}; },
       R"(parsing time "2026-12-16 12:00:00": not an RFC 3339 date and time)"},
      {R"({"deleted":5})", nullptr, "cannot unmarshal number 5 into field Rich.deleted of type Time"},
      {R"({"state":null})", nullptr},
      {R"({"state":true})", nullptr, "cannot unmarshal bool into field Rich.state of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Rich record = filled();
    const std::optional<std::string> error = readJson(c.json, record);
    Rich expected = filled();
    if (c.change != nullptr) c.change(expected);
    EXPECT_EQ(writeJson(record), writeJson(expected));
    EXPECT_EQ(error.value_or(""), c.error);
  }
}

TEST(KindsRead, YamlTurnsScalarsIntoTextWhereTheTargetIsText) {
  // Plain scalars are resolved to a YAML type first, and the resolved value, not its spelling,
  // becomes the text: 1.50 gives 1.5 and yes gives true. The unknown key other is skipped together
  // with its list.
  const std::string document = R"(
labels: {a: 1, b: yes, c: ~, d: 1.50}
entries:
  - name: 010
    oN: yes
  - {name: x, other: [1]}
extra: {name: true}
grace: 0x1e
flag: off
created: 2026-12-16T12:00:00Z
deleted: "2026-12-16T12:00:00+00:00"
state: 1.0
)";
  Rich record;
  ASSERT_EQ(readYaml(document, record), std::nullopt);
  Rich expected;
  expected.Labels = {{"a", "1"}, {"b", "true"}, {"c", ""}, {"d", "1.5"}};
  // The leading zero makes 010 octal, 1 * 8 + 0 = 8, so the name reads 8.
  expected.Entries = {{Entry{"8", true}, Entry{"x"}}};
  expected.Extra = Entry{"true"};
  expected.Grace = 30;
  expected.Flag = false;
  expected.Created = kNoon;
  expected.Deleted = kNoon;
  expected.State = Phase{"1"};
  EXPECT_EQ(writeJson(record), writeJson(expected));

  // The misfit text is the one readJson gives for 1.5, with the YAML reader's prefix in front.
  EXPECT_EQ(readYaml("grace: 1.5\nflag: 1\n", record),
            "error unmarshaling JSON: cannot unmarshal number 1.5 into field Rich.grace of type int64");
}

TEST(Time, FormatsInUtcAndParsesRfc3339) {
  EXPECT_EQ(formatTime(kNoon), "2026-12-16T12:00:00Z");
  // One second before the epoch is a negative count, which must be floored to the day before;
  // cutting toward zero would land on 1970-01-01.
  EXPECT_EQ(formatTime(at(sys_days{1970y / January / 1} - 1s)), "1969-12-31T23:59:59Z");
  // The zero time is the start of year 1, not the epoch, so 1970-01-01T00:00:00Z is an ordinary
  // time.
  EXPECT_EQ(formatTime(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time{}.isZero());

  // Offsets are subtracted to get UTC: 07:00 at -05:00 is 12:00, and midnight of the 17th at
  // +12:00 is noon of the 16th. nullopt marks texts that must be refused, such as 29 February
  // outside a leap year, hour 24, second 60, lower-case t and z, a dot without digits, or an
  // offset that is missing or lacks its colon.
  const std::pair<std::string, std::optional<Time>> cases[] = {
      {"2026-12-16T12:00:00Z", kNoon},
      {"2026-12-16T12:00:00.5Z", kNoon},
      {"2026-12-16T07:00:00-05:00", kNoon},
      {"2026-12-17T00:00:00+12:00", kNoon},
      {"2024-02-29T00:00:00Z", at(sys_days{2024y / February / 29})},
      {"0001-01-01T00:00:00Z", Time{}},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-16T24:00:00Z", std::nullopt},
      {"2026-12-16T12:60:00Z", std::nullopt},
      {"2026-12-16T12:00:60Z", std::nullopt},
      {"2026-12-16T12:00:00", std::nullopt},
      {"2026-12-16t12:00:00z", std::nullopt},
      {"2026-12-16T12:00:00.Z", std::nullopt},
      {"2026-12-16T12:00:00+0100", std::nullopt},
      {"2026-12-16T12:00:00Z ", std::nullopt},
      {"2026-12-16", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseTime(text), expected);
  }
}

}  // namespace
}  // namespace vexa::codec
