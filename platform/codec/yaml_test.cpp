/*
 * Reads small YAML documents into records through readYaml and checks both the fields and the
 * error text. Most tests are tables of cases handed to one check function, which reads into a
 * fresh record, applies the expected change to a second one and compares the two. A field that
 * should not have been touched is thus checked in each case along with those that should. The
 * tests for keys and for quoted values in errors call readYaml directly.
 */
#include "platform/codec/yaml.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vexa::codec {
namespace {

// The nested record, with one text and one number field, so that the same scalar rules can be
// checked one level down.
struct Limits {
  std::string cpu;
  std::int32_t count = 0;

  // readYaml finds the keys by calling Record::schema(), so a record used with it needs this
  // static function. The local static is built on the first call and lives to the end of the
  // program, which keeps the returned reference valid.
  static const RecordInfo& schema() {
    static const RecordInfo info{"Limits", {field<&Limits::cpu>("cpu"), field<&Limits::count>("count")}};
    return info;
  }
};

// Every field starts with a value of its own, so that a field the document leaves alone is visible.
struct Sample {
  std::string image = "keep";
  std::string imageTag = "keep";
  std::int32_t standbyCount = 1;
  std::int32_t pgport = 5432;
  std::string enableHAMode = "keep";
  std::string numBackupsToKeep = "keep";
  std::string restoreTimestamp = "keep";
  bool restoreData = false;
  // The list may also be absent, which is a state apart from being empty; "accessModes: ~" and
  // "accessModes: []" are told apart by it.
  TextList accessModes = std::vector<std::string>{"keep"};
  Limits limits{"keep", 7};

  // The keys are spelled as the fields are, including capitals, and error cases look for these
  // spellings in the message.
  static const RecordInfo& schema() {
    static const RecordInfo info{"Sample",
                                 {
                                     field<&Sample::image>("image"),
                                     field<&Sample::imageTag>("imageTag"),
                                     field<&Sample::standbyCount>("standbyCount"),
                                     field<&Sample::pgport>("pgport"),
                                     field<&Sample::enableHAMode>("enableHAMode"),
                                     field<&Sample::numBackupsToKeep>("numBackupsToKeep"),
                                     field<&Sample::restoreTimestamp>("restoreTimestamp"),
                                     field<&Sample::restoreData>("restoreData"),
                                     field<&Sample::accessModes>("accessModes"),
                                     field<&Sample::limits>("limits"),
                                 }};
    return info;
  }
};

// Flattens a Sample into one string, so that a single comparison covers the whole record and a
// failure shows it in full. A field added to Sample must be added here too, or changes to it go
// unnoticed.
std::string describe(const Sample& s) {
  std::string modes = "absent";
  if (s.accessModes) {
    modes = "[";
    // The angle brackets mark where each element ends: a list with one empty text prints as [<>],
    // an empty list as [].
    for (const std::string& mode : *s.accessModes) modes += "<" + mode + ">";
    modes += "]";
  }
  return "image=<" + s.image + "> imageTag=<" + s.imageTag +
         "> standbyCount=" + std::to_string(s.standbyCount) + " pgport=" + std::to_string(s.pgport) +
         " enableHAMode=<" + s.enableHAMode + "> numBackupsToKeep=<" + s.numBackupsToKeep +
         "> restoreTimestamp=<" + s.restoreTimestamp + "> restoreData=" + (s.restoreData ? "true" : "false") +
         " accessModes=" + modes + " limits.cpu=<" + s.limits.cpu +
         "> limits.count=" + std::to_string(s.limits.count);
}

// The two prefixes also tell how far the read got: after the first no field may have changed,
// after the second the fields that fit may be filled.
constexpr std::string_view kConverting = "error converting YAML to JSON: ";
constexpr std::string_view kUnmarshaling = "error unmarshaling JSON: ";

// The lambdas in the tables capture nothing, which is what lets them convert to the plain function
// pointer. Error and naming have defaults, so a row for a successful read can stop after the
// change.
struct Case {
  std::string document;
  void (*change)(Sample&);  // what the read should change; nullptr for nothing
  std::string error = {};   // empty, or how the error text begins
  std::string naming = {};  // a key the error text must name
};

// Fields are compared even when an error is expected, since a failed read has rules of its own
// about what it may fill.
void check(const Case& c) {
  SCOPED_TRACE(c.document);
  Sample sample;
  const std::optional<std::string> error = readYaml(c.document, sample);
  // Starts from the same defaults as the record that was read, so a case states only the
  // differences.
  Sample expected;
  if (c.change != nullptr) c.change(expected);
  EXPECT_EQ(describe(sample), describe(expected));
  if (c.error.empty()) {
    EXPECT_EQ(error, std::nullopt);
  } else {
    // ASSERT leaves this function before the missing error would be dereferenced; the caller's
    // loop still goes on to the next case.
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->starts_with(c.error)) << *error;
    // For a case that names no key, the search is for an empty text, which find reports at
    // position 0, so the check passes.
    EXPECT_NE(error->find(c.naming), std::string::npos) << *error;
  }
}

TEST(YamlRead, TypedScalarsBecomeTextInTextFields) {
  const Case cases[] = {
      {"enableHAMode: Yes", [](Sample& s) { s.enableHAMode = "true"; }},
      {"enableHAMode: No", [](Sample& s) { s.enableHAMode = "false"; }},
      {"enableHAMode: \"Yes\"", [](Sample& s) { s.enableHAMode = "Yes"; }},
      {"numBackupsToKeep: 3", [](Sample& s) { s.numBackupsToKeep = "3"; }},
      {"imageTag: 10.10", [](Sample& s) { s.imageTag = "10.1"; }},
      {"imageTag: 1.0", [](Sample& s) { s.imageTag = "1"; }},
      {"imageTag: 010", [](Sample& s) { s.imageTag = "8"; }},
      {"imageTag: 1e+6", [](Sample& s) { s.imageTag = "1e+06"; }},
      {"imageTag: \"10.10\"", [](Sample& s) { s.imageTag = "10.10"; }},
      {"imageTag: '010'", [](Sample& s) { s.imageTag = "010"; }},
      {"imageTag: 10.10.1", [](Sample& s) { s.imageTag = "10.10.1"; }},
      {"imageTag: 1e6", [](Sample& s) { s.imageTag = "1e6"; }},
      {"imageTag: 18446744073709551615", [](Sample& s) { s.imageTag = "18446744073709551615"; }},
      {"imageTag: .inf", [](Sample& s) { s.imageTag = "+Inf"; }},
      {"imageTag: -.Inf", [](Sample& s) { s.imageTag = "-Inf"; }},
      {"imageTag: .NaN", [](Sample& s) { s.imageTag = "NaN"; }},
      {"imageTag: !!str 010", [](Sample& s) { s.imageTag = "010"; }},
      {"restoreTimestamp: 2019-07-01 10:00:00",
       [](Sample& s) { s.restoreTimestamp = "2019-07-01 10:00:00"; }},
      {"image: |\n  line one\n  line two\n", [](Sample& s) { s.image = "line one\nline two\n"; }},
      {"image: >-\n  folded\n  text\n", [](Sample& s) { s.image = "folded text"; }},
      {"limits: {cpu: 2}", [](Sample& s) { s.limits.cpu = "2"; }},
      {"limits:\n  cpu: 1.50\n", [](Sample& s) { s.limits.cpu = "1.5"; }},
      // the same node read twice: as a number for the int field, as text for the text field
      {"standbyCount: &n 3\nimageTag: *n",
       [](Sample& s) {
         // One anchored node serves both fields, so its form has to be chosen per field and not
         // once when the node is read.
         s.standbyCount = 3;
         s.imageTag = "3";
       }},
  };
  for (const Case& c : cases) check(c);
}

// An integral float fills an integer field, as 2.0 is passed on as "2", but 2.5 does not, nor does
// 1e+21 with its exponent. 05444 is octal: 5*512 + 4*64 + 4*8 + 4 = 2852. 3000000000 lies above
// the int32 limit of 2147483647. A quoted number or flag is text and fits neither kind of field.
TEST(YamlRead, NumbersAndFlagsKeepTheirTypeElsewhere) {
  const Case cases[] = {
      {"pgport: 05444", [](Sample& s) { s.pgport = 2852; }},
      {"standbyCount: 2.0", [](Sample& s) { s.standbyCount = 2; }},
      {"standbyCount: 0x1F", [](Sample& s) { s.standbyCount = 31; }},
      {"standbyCount: 1_000", [](Sample& s) { s.standbyCount = 1000; }},
      {"standbyCount: 08", [](Sample& s) { s.standbyCount = 8; }},
      {"standbyCount: -2147483648",
       [](Sample& s) { s.standbyCount = std::numeric_limits<std::int32_t>::min(); }},
      {"standbyCount: !!int 7", [](Sample& s) { s.standbyCount = 7; }},
      {"limits: {count: 2.0}", [](Sample& s) { s.limits.count = 2; }},
      {"restoreData: yes", [](Sample& s) { s.restoreData = true; }},
      {"restoreData: on", [](Sample& s) { s.restoreData = true; }},
      {"restoreData: True", [](Sample& s) { s.restoreData = true; }},
      {"pgport: \"5444\"", nullptr, std::string(kUnmarshaling), "pgport"},
      {"standbyCount: 2.5", nullptr, std::string(kUnmarshaling), "standbyCount"},
      {"standbyCount: 3000000000", nullptr, std::string(kUnmarshaling), "standbyCount"},
      {"standbyCount: 1e+21", nullptr, std::string(kUnmarshaling), "standbyCount"},
      {"standbyCount: yes", nullptr, std::string(kUnmarshaling), "standbyCount"},
      {"restoreData: \"true\"", nullptr, std::string(kUnmarshaling), "restoreData"},
      {"restoreData: 1", nullptr, std::string(kUnmarshaling), "restoreData"},
      {"image: {a: 1}", nullptr, std::string(kUnmarshaling), "image"},
      {"image: [a]", nullptr, std::string(kUnmarshaling), "image"},
  };
  for (const Case& c : cases) check(c);
}

// Null has two meanings here: as an element it becomes an empty text, as the whole list it makes
// the list absent. An element that does not fit, as in [[a]], still takes its place as an empty
// text next to the error.
TEST(YamlRead, ListsAndNestedRecords) {
  const Case cases[] = {
      {"accessModes: [ReadWriteOnce, 1, yes, ~, 1.50, .inf]",
       [](Sample& s) {
         // The elements are typed one by one: 1.50 loses its zero, yes becomes "true" and ~ the
         // empty text.
         s.accessModes = {{"ReadWriteOnce", "1", "true", "", "1.5", "+Inf"}};
       }},
      {"accessModes:\n  - ReadOnlyMany\n  - 'on'\n",
       [](Sample& s) {
         s.accessModes = {{"ReadOnlyMany", "on"}};
       }},
      {"accessModes: []", [](Sample& s) { s.accessModes = std::vector<std::string>{}; }},
      {"accessModes: ~", [](Sample& s) { s.accessModes.reset(); }},
      {"accessModes:", [](Sample& s) { s.accessModes.reset(); }},
      {"accessModes: [[a]]", [](Sample& s) { s.accessModes = {{""}}; }, std::string(kUnmarshaling),
       "accessModes"},
      {"accessModes: a", nullptr, std::string(kUnmarshaling), "accessModes"},
      {"limits:\n  cpu: 500m\n  count: 3\n",
       [](Sample& s) {
         // 500m is no number in any of the accepted forms and so arrives as written.
         s.limits.cpu = "500m";
         s.limits.count = 3;
       }},
      {"limits: {cpu: 2, count: 2.5}", [](Sample& s) { s.limits.cpu = "2"; }, std::string(kUnmarshaling),
       "count"},
      {"limits: [1]", nullptr, std::string(kUnmarshaling), "limits"},
      {"limits: ~", nullptr},
  };
  for (const Case& c : cases) check(c);
}

// Case is ignored at both levels, for Limits as well as CPU. An unknown key is passed over with
// all that is nested under it, and the keys after it are still read. Where a key is repeated, the
// later value stands.
TEST(YamlRead, KeysMatchIgnoringCaseAndUnknownKeysAreSkipped) {
  const Case cases[] = {
      {"StandbyCount: 2", [](Sample& s) { s.standbyCount = 2; }},
      {"standbycount: 2", [](Sample& s) { s.standbyCount = 2; }},
      {"IMAGETAG: 1.0", [](Sample& s) { s.imageTag = "1"; }},
      {"Limits: {CPU: 1}", [](Sample& s) { s.limits.cpu = "1"; }},
      {"nosuch: {deeper: [1, {x: .5}]}\nlimits: {nosuch: [a], cpu: b}\nimage: i",
       [](Sample& s) {
         s.limits.cpu = "b";
         s.image = "i";
       }},
      {"image: a\nimage: b", [](Sample& s) { s.image = "b"; }},
  };
  for (const Case& c : cases) check(c);
}

// Anchored nodes are kept wherever they stand, so that an alias under a field reads them as that field wants.
TEST(YamlRead, AliasesReadTheirNodeForTheirOwnField) {
  // An alias takes the latest anchor of that name before it: in the third case x is first "a" and
  // later 3, and each alias gets the value current at its place. The last case uses an alias as a
  // key, so image is set twice and ends as "b".
  const Case cases[] = {
      {"nosuch: &l {cpu: 4, count: 2.0}\nlimits: *l",
       [](Sample& s) {
         // The anchor stands under a key that the record does not know, yet its content still has
         // to reach limits.
         s.limits.cpu = "4";
         s.limits.count = 2;
       }},
      {"nosuch: &m [a, &n yes]\naccessModes: *m\nimage: *n\nrestoreData: *n",
       [](Sample& s) {
         // The scalar yes is read three times: as text in the list and in image, and as a flag in
         // restoreData.
         s.accessModes = {{"a", "true"}};
         s.image = "true";
         s.restoreData = true;
       }},
      {"image: &x a\nimageTag: *x\nnumBackupsToKeep: &x 3\nrestoreTimestamp: *x",
       [](Sample& s) {
         s.image = "a";
         s.imageTag = "a";
         s.numBackupsToKeep = "3";
         s.restoreTimestamp = "3";
       }},
      {"&k image: a\n*k : b", [](Sample& s) { s.image = "b"; }},
  };
  for (const Case& c : cases) check(c);
}

// Null means "leave the field alone", for texts, numbers and flags alike, and so does a key
// without a value. Only the quoted 'null' is a text. A document that is empty, null or nothing but
// comments succeeds and changes nothing.
TEST(YamlRead, NullsAndEmptyDocumentsLeaveFieldsAlone) {
  const Case cases[] = {
      {"image:", nullptr},
      {"image: ~", nullptr},
      {"image: null", nullptr},
      {"image: NULL\nstandbyCount: ~\nrestoreData:\n", nullptr},
      {"image: 'null'", [](Sample& s) { s.image = "null"; }},
      {"", nullptr},
      {"# only a comment\n\n# and another\n", nullptr},
      {"~", nullptr},
      {"---\n...\n", nullptr},
  };
  for (const Case& c : cases) check(c);
}

// Two values do not fit here, standbyCount and restoreData; the error must name the first.
// imageTag stands between them and is filled, which shows that reading goes on after a misfit.
TEST(YamlRead, MisfitsFillTheRestAndReportTheFirst) {
  check({"image: new\nstandbyCount: 2.5\nimageTag: t\nrestoreData: \"true\"\n",
         [](Sample& s) {
           s.image = "new";
           s.imageTag = "t";
         },
         std::string(kUnmarshaling), "standbyCount"});
  // not a mapping: nothing to fill
  check({"- image\n- a", nullptr, std::string(kUnmarshaling), "Sample"});
  // With no key to blame, the message carries the record name given in the schema.
  check({"image", nullptr, std::string(kUnmarshaling), "Sample"});
  check({"42", nullptr, std::string(kUnmarshaling), "Sample"});
}

// Most documents begin with a valid "image: a" while the expected change is none, so a read that
// filled fields before finding the error would fail here. A number that is not finite is an error
// even under an unknown key, whereas a text field takes .inf as "+Inf".
TEST(YamlRead, ConversionErrorsFillNothing) {
  // A std::string copy, because a string_view cannot be joined to the literals below with a plus.
  const std::string converting(kConverting);
  // Lines and columns count from 1: "standbyCount: " takes 14 characters, so its value is reported
  // at column 15.
  const Case cases[] = {
      {"image: a\nimageTag: [1, 2\nrestoreData: yes\n", nullptr,
       converting + "line 3, column 12: ", "did not find expected ',' or ']'"},
      {"image: a\nb: c: d\n", nullptr,
       converting + "line 2, column 5: mapping values are not allowed in this context"},
      {"image: a\nimageTag: \"open", nullptr,
       converting + "line 2, column 16: found unexpected end of stream"},
      {"image: *missing", nullptr, converting + "line 1, column 8: found undefined alias"},
      {"image: a\n[x]: 1\n", nullptr, converting + "line 2, column 1: a sequence cannot be a mapping key"},
      {"image: a\n? {x: 1}\n: 1\n", nullptr,
       converting + "line 2, column 3: a mapping cannot be a mapping key"},
      {"image: a\n~: 1\n", nullptr, converting + "line 2, column 1: a null value cannot be a mapping key"},
      {"image: a\nstandbyCount: .inf\n", nullptr,
       converting + "line 2, column 15: the value of \"standbyCount\" is not a finite number"},
      {"image: a\nrestoreData: .NaN\n", nullptr,
       converting + "line 2, column 14: the value of \"restoreData\" is not a finite number"},
      {"image: a\nnosuch: [1, -.inf]\n", nullptr,
       converting + "line 2, column 13: an element of \"nosuch\" is not a finite number"},
      {"image: a\nstandbyCount: !!int abc\n", nullptr,
       converting + "line 2, column 15: the value of \"standbyCount\" is not a valid !!int"},
      {"image: a\n!!bool maybe: 1\n", nullptr,
       converting + "line 2, column 1: a mapping key is not a valid !!bool"},
      // the parser's verdict comes first, wherever the walk stopped
      {"standbyCount: !!int abc\nimage: [\n", nullptr,
       converting + "line 3, column 1: did not find expected node"},
  };
  for (const Case& c : cases) check(c);
}

// Documents the parser rejects are errors, wherever the damage is and whatever was read before it.
TEST(YamlRead, MalformedDocumentsFillNothing) {
  const std::string converting(kConverting);
  const Case cases[] = {
      {"database:\n  image: img\n  name: db1\n\"unterminated\nbackup: {x1: []}\n", nullptr,
       converting + "line 6, column 1: found unexpected end of stream"},
      {"a: 1\nb\n", nullptr, converting + "line 3, column 1: could not find expected ':'"},
      {"- a\nb: c\n", nullptr, converting + "line 2, column 1: did not find expected '-' indicator"},
      {"image: a\nlimits:\n\tcpu: 1\n", nullptr,
       converting + "line 3, column 1: found character that cannot start any token"},
      {"image: |0\n  text\n", nullptr, converting + "line 1, column 9: ", "indentation indicator"},
      {"image: a\nlimits: {cpu: 1\n", nullptr, converting + "line 3, column 1: ", "flow mapping"},
      {"image: a\n]\n", nullptr, converting + "line 2, column 1: "},
      {"image: a\nimageTag: *never\n", nullptr, converting + "line 2, column 11: found undefined alias"},
      {"image: a\nimageTag: \xff\xfe\n", nullptr, converting + "line 2: invalid leading UTF-8 octet"},
      {std::string("image: a\nimageTag: b\0c\n", 22), nullptr,
       converting + "line 2: control characters are not allowed"},
  };
  for (const Case& c : cases) check(c);
}

// A value may be a password: error texts name the line, the key and the tag, never the text.
TEST(YamlRead, ErrorsNeverQuoteAValue) {
  // Tagged scalars that do not match their tag are tried as a field value, under an unknown key,
  // as a list element and as a mapping key, since each place has its own wording. 1e+999 looks
  // like a float, but no double holds it.
  for (const std::string document :
       {"image: !!int S3cret\n", "image: !!float S3cret\n", "nosuch: !!bool S3cret\n",
        "accessModes: [!!null S3cret]\n", "!!int S3cret: 1\n", "nosuch: !!float 1e+999\n"}) {
    SCOPED_TRACE(document);
    Sample sample;
    const std::optional<std::string> error = readYaml(document, sample);
    // Unlike in check, ASSERT here ends the whole test, so later documents are not tried after a
    // read that wrongly succeeds.
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->starts_with(kConverting)) << *error;
    // Both texts are searched for in each error, whichever document it came from.
    EXPECT_EQ(error->find("S3cret"), std::string::npos) << *error;
    EXPECT_EQ(error->find("1e+999"), std::string::npos) << *error;
  }
}

// The second document of the second check is malformed, yet the read succeeds: nothing behind the
// "---" may influence the result.
TEST(YamlRead, OnlyTheFirstDocumentIsRead) {
  check({"image: first\n---\nimage: second\n", [](Sample& s) { s.image = "first"; }});
  check({"image: first\n---\n: : [\n", [](Sample& s) { s.image = "first"; }});
}

// The fields are registered under the texts that plain keys turn into, not under what a document
// would write: the key yes looks for "true", and 010 looks for "8".
struct Keyed {
  std::string yes, octal, million, infinity, negativeInfinity, nan;

  static const RecordInfo& schema() {
    static const RecordInfo info{"Keyed",
                                 {
                                     field<&Keyed::yes>("true"),
                                     field<&Keyed::octal>("8"),
                                     field<&Keyed::million>("1e+06"),
                                     field<&Keyed::infinity>(".inf"),
                                     field<&Keyed::negativeInfinity>("-.inf"),
                                     field<&Keyed::nan>(".nan"),
                                 }};
    return info;
  }
};

// +.INF has to find the field registered as ".inf", and -.Inf the one registered as "-.inf", so
// neither capitals nor a plus may survive in the key.
TEST(YamlRead, NumberAndFlagKeysNameFieldsByTheirText) {
  Keyed keyed;
  EXPECT_EQ(readYaml("yes: a\n010: b\n1e+6: c\n+.INF: d\n-.Inf: e\n.NaN: f\n", keyed), std::nullopt);
  EXPECT_EQ(keyed.yes, "a");
  EXPECT_EQ(keyed.octal, "b");
  EXPECT_EQ(keyed.million, "c");
  EXPECT_EQ(keyed.infinity, "d");
  EXPECT_EQ(keyed.negativeInfinity, "e");
  EXPECT_EQ(keyed.nan, "f");

  // Quoted keys are not typed, so 'yes' stays "yes" and '010' stays "010". No field has these
  // keys, and they are skipped without an error like other unknown ones.
  Keyed quoted;
  EXPECT_EQ(readYaml("'yes': a\n'010': b\n", quoted), std::nullopt);
  EXPECT_EQ(quoted.yes, "");
  EXPECT_EQ(quoted.octal, "");
}

// Small inputs that would cost a great deal of stack, time or memory have to end in an error and
// fill nothing. The limits hold under unknown keys too, where the content is not wanted at all.
TEST(YamlRead, DeepOrExplodingDocumentsAreRefused) {
  // One bracket per column, so the first 1000 levels pass and the bracket at column 1001 is
  // refused, whether or not the brackets are closed later.
  const std::string nestedTooDeep =
      std::string(kConverting) + "line 1, column 1001: nested more than 1000 levels deep";
  // The alias stands at column 5 of "&a [*a]", inside the list that its own anchor names;
  // following it would never end.
  const std::string cyclic =
      std::string(kConverting) + "line 1, column 5: found an alias inside the node of its own anchor";
  // Each line lists the line before it ten times. Line a holds 10 scalars, b 100, and j, the
  // tenth, would expand to 10^10 from a text of ten short lines.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'j'; ++level) {
    // The subtraction yields an int, hence the cast back to the letter before.
    const std::string previous(1, static_cast<char>(level - 1));
    laughs += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 10; ++i) laughs += (i == 0 ? "*" : ", *") + previous;
    laughs += "]\n";
  }
  // The nested braces fail at the second one, column 10, for a different reason than the brackets:
  // a mapping directly inside a flow mapping stands as a key, and that is refused long before the
  // depth limit. The last case keeps the limits honest from the other side, with 400 levels under
  // an unknown key that must be read without an error.
  const Case cases[] = {
      {std::string(100'000, '['), nullptr, nestedTooDeep},
      {std::string(100'000, '[') + std::string(100'000, ']'), nullptr, nestedTooDeep},
      {"image: a\nnosuch: " + std::string(100'000, '{'), nullptr,
       std::string(kConverting) + "line 2, column 10: a mapping cannot be a mapping key"},
      {"&a [*a]", nullptr, cyclic},
      {"image: a\nnosuch: &a {b: *a}", nullptr,
       std::string(kConverting) + "line 2, column 16: found an alias inside the node of its own anchor"},
      // deep nesting after a failure is not parsed to its end
      {"image: !!int a\nnosuch: " + std::string(100'000, '['), nullptr,
       std::string(kConverting) + "line 1, column 8: the value of \"image\" is not a valid !!int"},
      {laughs, nullptr, std::string(kConverting), "aliases expand the document too far"},
      // nesting that the parser accepts is walked
      {"image: deep\nnosuch: " + std::string(400, '[') + std::string(400, ']'),
       [](Sample& s) { s.image = "deep"; }},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace vexa::codec
