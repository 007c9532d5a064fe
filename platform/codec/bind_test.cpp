/*
 * Checks how JSON text ends up in records, and which error comes back when it does not fit.
 * bindText parses a short text and binds it, and the tests compare the returned error and the
 * resulting fields with the expected ones. Comparing whole records also shows fields that changed
 * when they should not have. Tests about untouched fields start from filled(), the others from an
 * empty record or a preset list.
 */
#include "platform/codec/bind.h"

#include <gtest/gtest.h>

#include "platform/codec/json.h"
#include "testing/platform/codec/sample_records.h"

namespace vexa::codec {
namespace {

using samples::Pair;
using samples::Sample;
using samples::Status;

// Two keys that differ only by case.
struct Modes {
  // The order matters: the field with key "Mode" stands first, so it wins when neither key matches
  // exactly.
  std::string Upper;
  std::string Lower;
  static const RecordInfo& schema();
};

// The function-local static is built on the first call and lives until the program ends, so the
// returned reference stays valid.
const RecordInfo& Modes::schema() {
  static const RecordInfo info{"Modes", {field<&Modes::Upper>("Mode"), field<&Modes::Lower>("mode")}};
  return info;
}

// Parses and binds in one step. Text that does not parse marks the test as failed through
// ADD_FAILURE, which, unlike ASSERT, may be used in a function that returns a value. The nullopt
// returned then does not let the test pass.
template <class Record>
std::optional<std::string> bindText(std::string_view json, Record& record) {
  auto parsed = parseJson(json);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    ADD_FAILURE() << "test input does not parse: " << *error;
    return std::nullopt;
  }
  return bind(std::get<JsonValue>(parsed), record);
}

// The values differ from those of an empty record, so a field that was wrongly cleared shows up in
// a comparison.
Sample filled() {
  return Sample{"n", {"ok", "m"}, 3, 4, true, std::vector<std::string>{"a"}, Bytes{{1, 2}}, {"1", "2"}};
}

TEST(Bind, ExactKeyWinsThenFirstCaseInsensitiveInFieldOrder) {
  const struct {
    std::string json;
    std::string upper, lower;
  } cases[] = {
      {R"({"mode":"x"})", "", "x"},  // exact, though the earlier field matches ignoring case
      {R"({"Mode":"x"})", "x", ""}, {R"({"MODE":"x"})", "x", ""},  // no exact match: the first field in order
      {R"({"mOdE":"x"})", "x", ""}, {R"({"modes":"x"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // A new record for each case, so that no value of an earlier case remains.
    Modes modes;
    EXPECT_EQ(bindText(c.json, modes), std::nullopt);
    EXPECT_EQ(modes.Upper, c.upper);
    EXPECT_EQ(modes.Lower, c.lower);
  }

  // The rule holds for embedded members and inside nested records too.
  Sample sample;
  // "code" and "MSG" belong to the embedded part and "CPU" to the nested record; none of them
  // matches its key exactly.
  EXPECT_EQ(bindText(R"({"NAME":"n","code":"ok","MSG":"m","Limits":{"CPU":"1","Memory":"2"}})", sample),
            std::nullopt);
  EXPECT_EQ(sample, (Sample{"n", {"ok", "m"}, 0, 0, false, {}, {}, {"1", "2"}}));
}

TEST(Bind, UnknownMembersAreSkippedAtEveryDepth) {
  Sample sample;
  // The skipped members contain names that are real fields elsewhere: "name" and "count" below
  // "extra", and "Code" below "status". If skipping went into them, the outer record would change
  // or an error would come back. "gpu" tests the same inside the nested record.
  EXPECT_EQ(bindText(R"({"extra":{"name":"no","deep":[1,{"count":"x"}]},"name":"n",)"
                     R"("limits":{"gpu":{"a":[]},"cpu":"1"},"status":{"Code":"no"},"other":null})",
                     sample),
            std::nullopt);
  EXPECT_EQ(sample, (Sample{"n", {}, 0, 0, false, {}, {}, {"1", ""}}));
}

TEST(Bind, NullLeavesFieldsButMakesListAndBytesAbsent) {
  Sample sample = filled();
  EXPECT_EQ(bindText(R"({"name":null,"Code":null,"count":null,"total":null,"enabled":null,)"
                     R"("items":null,"data":null,"limits":null})",
                     sample),
            std::nullopt);
  Sample expected = filled();
  // Only the list and the bytes can be absent, so null resets just these two.
  expected.Items.reset();
  expected.Data.reset();
  EXPECT_EQ(sample, expected);

  Sample nested = filled();
  // Inside a nested record null keeps the old text too: cpu stays "1" while memory becomes "9".
  EXPECT_EQ(bindText(R"({"limits":{"cpu":null,"memory":"9"}})", nested), std::nullopt);
  EXPECT_EQ(nested.Limits, (Pair{"1", "9"}));
}

TEST(Bind, ListsTakeExactlyTheArraysElements) {
  const struct {
    std::string json;
    TextList items;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"items":[]})", std::vector<std::string>{}, std::nullopt},
      {R"({"items":["a","b"]})", std::vector<std::string>{"a", "b"}, std::nullopt},
      {R"({"items":[null,"a"]})", std::vector<std::string>{"", "a"}, std::nullopt},
      {R"({"items":["a","b"],"items":["c"]})", std::vector<std::string>{"c"}, std::nullopt},
      {R"({"items":["a",1,"b"]})", std::vector<std::string>{"a", "", "b"},
       "cannot unmarshal number 1 into field Sample.items of type string"},
      {R"({"items":"a"})", std::vector<std::string>{"old"},
       "cannot unmarshal string into field Sample.items of type []string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Sample sample;
    // The preset list tells replacing from appending, and in the last case it shows that a value
    // that is not an array changes nothing.
    sample.Items = std::vector<std::string>{"old"};
    EXPECT_EQ(bindText(c.json, sample), c.error);
    EXPECT_EQ(sample.Items, c.items);
  }
}

TEST(Bind, MisfitIsSkippedTheRestReadAndOnlyTheFirstReported) {
  Sample sample;
  // Three members misfit here: count, enabled and limits. Only the one for count is returned, yet
  // total and Code, which come later, are still stored.
  EXPECT_EQ(bindText(R"({"count":"7","name":"n","enabled":1,"total":5,"limits":[],"Code":"ok"})", sample),
            "cannot unmarshal string into field Sample.count of type int32");
  EXPECT_EQ(sample, (Sample{"n", {"ok", ""}, 0, 5, false, {}, {}, {}}));

  // A misfit inside a nested record names that record.
  Sample nested;
  // The nested misfit comes before the one for count in the text, so it is the one reported, and
  // memory is read in spite of it.
  EXPECT_EQ(bindText(R"({"limits":{"cpu":1,"memory":"2"},"count":"x"})", nested),
            "cannot unmarshal number 1 into field Pair.cpu of type string");
  EXPECT_EQ(nested.Limits, (Pair{"", "2"}));
}

TEST(Bind, MismatchedKindsAreMisfits) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"enabled":"true"})", "cannot unmarshal string into field Sample.enabled of type bool"},
      {R"({"enabled":0})", "cannot unmarshal number 0 into field Sample.enabled of type bool"},
      {R"({"name":5})", "cannot unmarshal number 5 into field Sample.name of type string"},
      {R"({"name":true})", "cannot unmarshal bool into field Sample.name of type string"},
      {R"({"Msg":["x"]})", "cannot unmarshal array into field Sample.Msg of type string"},
      {R"({"count":true})", "cannot unmarshal bool into field Sample.count of type int32"},
      {R"({"total":"5"})", "cannot unmarshal string into field Sample.total of type int64"},
      {R"({"limits":"x"})", "cannot unmarshal string into field Sample.limits of type Pair"},
      {R"({"data":{}})", "cannot unmarshal object into field Sample.data of type []uint8"},
  };
  for (const auto& [json, error] : cases) {
    SCOPED_TRACE(json);
    // Starting from a filled record proves that a misfit keeps the old value rather than resetting
    // it.
    Sample sample = filled();
    EXPECT_EQ(bindText(json, sample), error);
    EXPECT_EQ(sample, filled());
  }
}

TEST(Bind, IntegersMustBeWholeLiteralsInRange) {
  // The limits and the values one beyond them are tested for both widths. -2147483647 - 1 spells
  // the smallest int32, because 2147483648 without its sign does not fit a 32-bit int. 2.0 and 1e2
  // are whole numbers but not integer literals.
  const struct {
    std::string json;
    std::int32_t count;
    std::int64_t total;
    bool fits;
  } cases[] = {
      {R"({"count":-2147483648})", -2147483647 - 1, 0, true},
      {R"({"count":2147483647})", 2147483647, 0, true},
      {R"({"count":-0})", 0, 0, true},
      {R"({"count":2147483648})", 0, 0, false},
      {R"({"count":-2147483649})", 0, 0, false},
      {R"({"count":2.0})", 0, 0, false},
      {R"({"count":1e2})", 0, 0, false},
      {R"({"count":99999999999999999999})", 0, 0, false},
      {R"({"total":9223372036854775807})", 0, INT64_MAX, true},
      {R"({"total":-9223372036854775808})", 0, INT64_MIN, true},
      {R"({"total":9223372036854775808})", 0, 0, false},
      {R"({"total":5E0})", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Sample sample;
    const auto error = bindText(c.json, sample);
    // Only the presence of an error is compared; the text is printed when the check fails. A
    // refused number leaves its field at 0.
    EXPECT_EQ(error.has_value(), !c.fits) << error.value_or("");
    EXPECT_EQ(sample.Count, c.count);
    EXPECT_EQ(sample.Total, c.total);
  }
}

TEST(Bind, TopLevelMustBeAnObject) {
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"name":"x"}])", "cannot unmarshal array into value of type Sample"},
      {R"("name")", "cannot unmarshal string into value of type Sample"},
      {"3", "cannot unmarshal number 3 into value of type Sample"},
      {"true", "cannot unmarshal bool into value of type Sample"},
  };
  for (const auto& [json, error] : cases) {
    SCOPED_TRACE(json);
    Sample sample = filled();
    EXPECT_EQ(bindText(json, sample), error);
    EXPECT_EQ(sample, filled());
  }

  // Null is the one value other than an object that is accepted at the top, and it changes
  // nothing.
  Sample sample = filled();
  EXPECT_EQ(bindText("null", sample), std::nullopt);
  EXPECT_EQ(sample, filled());
}

TEST(Bind, RepeatedMembersOverwriteAndNestedRecordsMerge) {
  Sample sample;
  // "NAME" finds the same field as "name", so the later value "b" stays. The second limits object
  // sets memory only and keeps the cpu of the first.
  EXPECT_EQ(bindText(R"({"name":"a","limits":{"cpu":"1"},"NAME":"b","limits":{"memory":"2"}})", sample),
            std::nullopt);
  EXPECT_EQ(sample.Name, "b");
  EXPECT_EQ(sample.Limits, (Pair{"1", "2"}));
}

TEST(Bind, BytesAreBase64AndBadTextLeavesThemAbsent) {
  Sample sample;
  // In the raw string \n is a JSON escape, so the decoder receives a real line feed and skips it.
  EXPECT_EQ(bindText(R"({"data":"Zm9v\nYg=="})", sample), std::nullopt);
  EXPECT_EQ(sample.Data, (Bytes{{'f', 'o', 'o', 'b'}}));

  Sample empty;
  // An empty text gives bytes that are present but of length zero, which is not the same as
  // absent.
  EXPECT_EQ(bindText(R"({"data":""})", empty), std::nullopt);
  EXPECT_EQ(empty.Data, Bytes{std::vector<std::uint8_t>{}});

  Sample bad;
  // The blank after "not" is at offset 3. The members behind the bad one are still read.
  EXPECT_EQ(bindText(R"({"Code":"ok","data":"not base64","items":["r"],"count":3})", bad),
            "illegal base64 data at input byte 3");
  EXPECT_EQ(bad, (Sample{"", {"ok", ""}, 3, 0, false, std::vector<std::string>{"r"}, {}, {}}));
}

}  // namespace
}  // namespace vexa::codec
