/*
 * Writes sample records with writeYamlLines, compares the exact lines, and feeds the joined lines
 * to readYaml to see that the same record comes back. The line check pins the layout and the
 * quoting, while the round trip shows that the reader agrees with it. The local records cover a
 * single text, and records whose fields may all be omitted, standing alone, optional or in a list;
 * the shared samples cover the other kinds of value.
 */
#include "platform/codec/yaml_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "platform/codec/yaml.h"
#include "testing/platform/codec/sample_records.h"

namespace vexa::codec {
namespace {

using namespace std::chrono;
using samples::Entry;
using samples::Phase;
using samples::Rich;
using samples::Sample;

// The writer returns lines without breaks, but the reader takes one text, so each line gets its
// break here, the last one included.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// One text under a fixed key, so that a case's output is exactly one line and shows nothing but
// the quoting.
struct Note {
  std::string Text;
  bool operator==(const Note&) const = default;
  static const RecordInfo& schema() {
    static const RecordInfo info{"Note", {field<&Note::Text>("text")}};
    return info;
  }
};

// Records that may have nothing to show, nested and in a list.
struct Quiet {
  std::string Note{};
  bool operator==(const Quiet&) const = default;
  static const RecordInfo& schema() {
    // With omitEmpty an empty Note leaves no line, which makes the whole record come out as {}.
    static const RecordInfo info{"Quiet", {field<&Quiet::Note>("note", omitEmpty)}};
    return info;
  }
};

// Holds the same record as a plain member, an optional and an optional list. The plain member
// can't be absent, so it is {} at the least, while the other two can also be null.
struct Holder {
  Quiet Part{};
  std::optional<Quiet> Maybe{};
  std::optional<std::vector<Quiet>> List{};
  bool operator==(const Holder&) const = default;
  static const RecordInfo& schema() {
    static const RecordInfo info{
        "Holder",
        {field<&Holder::Part>("part"), field<&Holder::Maybe>("maybe"), field<&Holder::List>("list")}};
    return info;
  }
};

// Pairs each text with its expected spelling. Quotes inside a text don't force quoting by
// themselves: say "hi" stays plain because it neither begins with a quote nor contains a control
// character.
TEST(YamlWrite, QuotesWhatWouldReadBackAsSomethingElse) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"10.10", "\"10.10\""},
      {"2", "\"2\""},
      {"Yes", "\"Yes\""},
      {"off", "\"off\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"a: b", "\"a: b\""},
      {"a #b", "\"a #b\""},
      {"#x", "\"#x\""},
      {"-x", "\"-x\""},
      {"* * * * *", "\"* * * * *\""},
      {"0 2 * * *", "0 2 * * *"},
      {" lead", "\" lead\""},
      {"trail:", "\"trail:\""},
      {"say \"hi\"", "say \"hi\""},
      {"two\nlines\t\\", "\"two\\nlines\\t\\\\\""},
      {"bell\a\x7f", "\"bell\\x07\\x7f\""},
      {"grüße", "grüße"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Note note{c.text};
    const std::vector<std::string> lines = writeYamlLines(note);
    EXPECT_THAT(lines, ::testing::ElementsAre("text: " + c.written));
    // Starts with another text, so a reader that left the field untouched would fail the
    // comparison, even for the empty text.
    Note back{"before"};
    EXPECT_EQ(readYaml(joinLines(lines), back), std::nullopt);
    EXPECT_EQ(back, note);
  }
}

TEST(YamlWrite, EveryKindAbsentAndPresentReadsBack) {
  Rich full;
  // The keys are given out of order and are expected sorted: "a: b", b, yes. Both the keys and the
  // values contain spellings that need quotes.
  full.Labels = {{"b", "2"}, {"yes", "10.10"}, {"a: b", ""}};
  // Entry's key "on" is written as it is and would read back as the key "true", so it stays absent here.
  full.Entries = std::vector<Entry>{{"one", std::nullopt}, {"", std::nullopt}};
  full.Extra = Entry{"x", std::nullopt};
  full.Grace = -30;
  full.Flag = false;
  full.Created = Time{sys_days{2026y / December / 16} + 12h};
  full.Deleted = Time{};  // present but zero: null, as the zero time always is
  // Expected without quotes, unlike "10.10": this spelling counts as text.
  full.State = Phase{"1e3"};

  struct Case {
    const char* name;
    Rich record;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"absent",
       Rich{},
       {"labels: {}", "entries: null", "extra: null", "grace: null", "flag: null", "created: null",
        "deleted: null", "state: \"\""}},
      {"present",
       full,
       {"labels:", "  \"a: b\": \"\"", "  b: \"2\"", "  \"yes\": \"10.10\"", "entries:", "- name: one",
        "- name: \"\"", "extra:", "  name: x", "grace: -30", "flag: false", "created: 2026-12-16T12:00:00Z",
        "deleted: null", "state: 1e3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = writeYamlLines(c.record);
    EXPECT_EQ(lines, c.lines);
    Rich back = full;  // null must clear what was there
    // Emptied beforehand so that the result doesn't depend on whether reading {} removes old
    // entries.
    back.Labels.clear();
    ASSERT_EQ(readYaml(joinLines(lines), back), std::nullopt) << joinLines(lines);
    Rich expected = c.record;
    // A present zero time and an absent one are both written as null, so the difference is lost
    // and the reader yields an absent value.
    if (expected.Deleted && expected.Deleted->isZero()) expected.Deleted.reset();
    EXPECT_EQ(back, expected);
  }
}

TEST(YamlWrite, EmbeddedPartsListsAndBytes) {
  // The name "n" is quoted as an old boolean. The embedded part shows up as Code and Msg beside
  // the outer fields, with no key of its own. INT64_MIN checks the lower end of the range, and the
  // bytes 01 02 FF become AQL/.
  const Sample sample{"n",
                      {"ok", ""},
                      -3,
                      INT64_MIN,
                      true,
                      std::vector<std::string>{"a", "true"},
                      Bytes{{0x01, 0x02, 0xFF}},
                      {"500m", ""}};
  EXPECT_THAT(writeYamlLines(sample),
              ::testing::ElementsAre("name: \"n\"", "Code: ok", "Msg: \"\"", "count: -3",
                                     "total: -9223372036854775808", "enabled: true", "items:", "- a",
                                     "- \"true\"", "data: AQL/", "limits:", "  cpu: 500m", "  memory: \"\""));
  // Tells a present but empty list, written [], from absent bytes, written null.
  Sample empty;
  empty.Items = std::vector<std::string>{};
  // Only these two lines matter here; the others are left unchecked.
  EXPECT_THAT(writeYamlLines(empty), ::testing::IsSupersetOf({"items: []", "data: null"}));
  for (const Sample& record : {sample, empty}) {
    Sample back;
    ASSERT_EQ(readYaml(joinLines(writeYamlLines(record)), back), std::nullopt);
    EXPECT_EQ(back, record);
  }
}

TEST(YamlWrite, RecordsWithNothingToShow) {
  struct Case {
    const char* name;
    Holder record;
    std::vector<std::string> lines;
  };
  // The three states must stay distinct: null for absent, {} or [] for present but empty, and a
  // section for filled. In the last case the first list element has nothing to show and still
  // keeps its place as "- {}".
  const Case cases[] = {
      {"absent", {}, {"part: {}", "maybe: null", "list: null"}},
      {"empty", {{}, Quiet{}, std::vector<Quiet>{}}, {"part: {}", "maybe: {}", "list: []"}},
      {"filled",
       {{"p"}, Quiet{"m"}, std::vector<Quiet>{Quiet{}, Quiet{"x"}}},
       {"part:", "  note: p", "maybe:", "  note: m", "list:", "- {}", "- note: x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> lines = writeYamlLines(c.record);
    EXPECT_EQ(lines, c.lines);
    Holder back;
    ASSERT_EQ(readYaml(joinLines(lines), back), std::nullopt);
    // Equality covers the optionals too, so a null read back as an empty record would be noticed.
    EXPECT_EQ(back, c.record);
  }
}

}  // namespace
}  // namespace vexa::codec
