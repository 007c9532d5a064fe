/*
 * Checks the JSON writer, the parser and the filling of records, mostly through tables of input
 * and expected text. Writer tests compare exact output, so a change in field order, spacing or
 * escaping shows. Parser tests mostly go through parsedOrError, which turns either outcome of
 * parseJson into one string: render's text for a value, a prefixed message for an error. The round
 * trip joins writeJson and readJson and compares records with ==. The tests share no mutable
 * state, so they can run in any order.
 */
#include "platform/codec/json.h"

#include <gtest/gtest.h>

#include "testing/platform/codec/sample_records.h"

namespace vexa::codec {
namespace {

using samples::Pair;
using samples::Sample;
using samples::Status;

// A record with a single text field, so that the escaping table can state the whole body around
// one string.
struct Note {
  std::string Text;
  static const RecordInfo& schema();
};

const RecordInfo& Note::schema() {
  static const RecordInfo info{"Note", {field<&Note::Text>("text")}};
  return info;
}

// The value in compact JSON form, strings unescaped, so that tables can state whole values.
std::string render(const JsonValue& value) {
  switch (value.type) {
    case JsonValue::Type::Null:
      return "null";
    case JsonValue::Type::Bool:
      return value.boolean ? "true" : "false";
    // The literal as the parser kept it, so 1e3 and 1000 render differently.
    case JsonValue::Type::Number:
      return value.text;
    case JsonValue::Type::String:
      return '"' + value.text + '"';
    case JsonValue::Type::Array: {
      std::string out = "[";
      // A size above 1 means that something follows the opening bracket, so a comma goes before
      // the second and later items but not before the first.
      for (const JsonValue& item : value.items) out += (out.size() > 1 ? "," : "") + render(item);
      return out + "]";
    }
    case JsonValue::Type::Object: {
      std::string out = "{";
      // Members come in the order they were added and repeated keys stay, so duplicates in a body
      // show up in the result.
      for (const auto& [key, member] : value.members) {
        out += (out.size() > 1 ? ",\"" : "\"") + key + "\":" + render(member);
      }
      return out + "}";
    }
  }
  return "?";
}

// The prefix cannot be confused with a value: a rendered string starts with a quote, and no other
// rendered value starts with "error: ".
std::string parsedOrError(std::string_view body) {
  auto parsed = parseJson(body);
  if (const auto* error = std::get_if<std::string>(&parsed)) return "error: " + *error;
  return render(std::get<JsonValue>(parsed));
}

// ---- Writing ----

TEST(JsonWrite, EveryMemberInFieldOrderWithEmbeddedPartsInPlace) {
  // Code and Msg come from an embedded part and stand at the top level, while limits is an
  // ordinary nested object with braces of its own.
  EXPECT_EQ(writeJson(Sample{}),
            R"({"name":"","Code":"","Msg":"","count":0,"total":0,"enabled":false,"items":null,"data":null,)"
            R"("limits":{"cpu":"","memory":""}})");

  const Sample full{"n",
                    {"ok", "m"},
                    -3,
                    INT64_MIN,
                    true,
                    std::vector<std::string>{"a", ""},
                    Bytes{{0x01, 0x02, 0xFF}},
                    {"1", "2"}};
  // The bytes 01 02 FF split into the six-bit groups 0, 16, 11 and 63, which base64 writes as
  // "AQL/". The slash stays unescaped.
  EXPECT_EQ(writeJson(full),
            R"({"name":"n","Code":"ok","Msg":"m","count":-3,"total":-9223372036854775808,"enabled":true,)"
            R"("items":["a",""],"data":"AQL/","limits":{"cpu":"1","memory":"2"}})");

  Sample empty;
  // A list that is present but empty must be written as [] and present but empty bytes as "",
  // unlike the null of the absent ones in Sample{} above.
  empty.Items = std::vector<std::string>{};
  empty.Data = std::vector<std::uint8_t>{};
  const std::string body = writeJson(empty);
  EXPECT_NE(body.find(R"("items":[],"data":"",)"), std::string::npos) << body;
}

TEST(JsonWrite, TextEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain / 'text' ~", "plain / 'text' ~"},
      {"\"\\", R"(\"\\)"},
      {"\n\r\t", R"(\n\r\t)"},
      {std::string("\0\x01\b\f\x1b\x1f", 6), R"(\u0000\u0001\u0008\u000c\u001b\u001f)"},
      {"<b>&amp;</b>", R"(\u003cb\u003e\u0026amp;\u003c/b\u003e)"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd"},
      {"a\xe2\x80\xa8z\xe2\x80\xa9", R"(a\u2028z\u2029)"},
      {"a\xffz", R"(a\ufffdz)"},
      {"\xc3", R"(\ufffd)"},                                // cut off at the end
      {"\xc3(", R"(\ufffd()"},                              // continuation missing
      {"\xe2\x82z", R"(\ufffd\ufffdz)"},                    // one per byte of a cut-off sequence
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong
      {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},            // overlong
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // past U+10FFFF
      {"\x80\xbf", R"(\ufffd\ufffd)"},                      // lone continuations
  };
  for (const auto& [text, escaped] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(writeJson(Note{text}), "{\"text\":\"" + escaped + "\"}");
  }
}

TEST(JsonWrite, ReadsBackToTheSameRecord) {
  // The second record gathers the hard cases: text that needs every kind of escape, both integer
  // limits, and a present but empty list that must not come back as absent. In base64 the bytes FB
  // FF are "+/8=", which brings in both non-alphanumeric characters and the padding.
  const Sample records[] = {
      Sample{},
      Sample{"a\"b\\c\n<>&\xe2\x80\xa8\x01\x7f\xc3\xa9",
             {"ok", ""},
             INT32_MIN,
             INT64_MAX,
             true,
             std::vector<std::string>{},
             Bytes{{0xFB, 0xFF}},
             {"", "x"}},
  };
  for (const Sample& record : records) {
    const std::string body = writeJson(record);
    SCOPED_TRACE(body);
    // A fresh record for each body, so that no field can match through a value left by the
    // previous round.
    Sample back;
    EXPECT_EQ(readJson(body, back), std::nullopt);
    EXPECT_EQ(back, record);
  }
}

// ---- Parsing ----

TEST(JsonParse, ReadsTheFirstValueAndIgnoresWhatFollows) {
  // Parsing stops once the outermost value is complete, so even a stray closing bracket after it
  // is no error. For "12x" the parser has to look at the x to see that the number ended. In the
  // last row both "a" members are kept, and "A" is a different key.
  const std::pair<std::string, std::string> cases[] = {
      {R"( {"a":[1,{"b":null}],"c":true,"d":"x"} )", R"({"a":[1,{"b":null}],"c":true,"d":"x"})"},
      {"\n\t\r{}", "{}"},
      {R"({"a":1} trailing)", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {R"({"a":1}})", R"({"a":1})"},
      {"[]]", "[]"},
      {"12x", "12"},
      {"true false", "true"},
      {"null,", "null"},
      {R"("s"])", R"("s")"},
      {R"({"a":1,"b":2,"a":3,"A":4})", R"({"a":1,"b":2,"a":3,"A":4})"},
  };
  for (const auto& [body, value] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(parsedOrError(body), value);
  }
}

TEST(JsonParse, NumbersKeepTheirLiteral) {
  // Integers beyond 64 bits, such as -9223372036854775809, reach the builder as floats together
  // with their literal. -0 arrives as the integer 0 and gets its sign back there. 1e400 and the
  // 400 nines exceed a double, so they depend on the parser's wider long double.
  const std::string literals =
      "[2,2.0,-0,0,-0.0,1e3,1E+3,-2.5e-7,99999999999999999999,18446744073709551615,-9223372036854775808,"
      "-9223372036854775809,1e400,-" +
      std::string(400, '9') + "]";
  // The body has no white space and render adds none, so input and expected output are the same
  // string.
  EXPECT_EQ(parsedOrError(literals), literals);
}

TEST(JsonParse, StringsAreUnescapedAndBadUnicodeBecomesReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("q\"b\\s\/\b\f\n\r\t\u00e9\u20AC")", "q\"b\\s/\b\f\n\r\t\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00 \u0000")", std::string("\xf0\x9f\x98\x80 \0", 6)},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\"", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {R"("\\ud800")", R"(\ud800)"},  // an escaped backslash, not an escape
  };
  for (const auto& [body, text] : cases) {
    SCOPED_TRACE(body);
    auto parsed = parseJson(body);
    // The message is evaluated only when the check fails, which is when the variant holds the
    // error string. The assertion then leaves the test before the next line asks for a value that
    // is not there.
    ASSERT_TRUE(std::holds_alternative<JsonValue>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<JsonValue>(parsed).text, text);
  }
  // Repair runs over the whole body before parsing, so object keys are mended just like string
  // values.
  EXPECT_EQ(parsedOrError("{\"k\xff\":[\"\xfe\"]}"), "{\"k\xef\xbf\xbd\":[\"\xef\xbf\xbd\"]}");
}

TEST(JsonParse, EndOfInput) {
  // White space alone counts as holding no value, which is reported differently from a value that
  // was begun and cut off, as in the next loop.
  for (const std::string body : {"", "  \n\t\r"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(parsedOrError(body), "error: EOF");
  }
  // The cuts fall inside each kind of token as well as between tokens. In "[1" the number touches
  // the end of the body, so the description starts again before it, accepts the 1 and then finds
  // nothing after it.
  for (const std::string body : {"{", R"({"a")", R"({"a":)", R"({"a":"x)", R"({"a":1,)", "[1,", "[1", " [ ",
                                 "tru", "fals", "-", "1.", "1e+", R"("\u12)", R"("ab\)", "[[[]]"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(parsedOrError(body), "error: unexpected EOF");
  }
}

TEST(JsonParse, SyntaxErrorsNameTheCharacterAndWhatWasExpected) {
  // In "[01]" the number ends after the leading zero, so the 1 is blamed as following an array
  // element. Messages quote a single byte as if it were a code point: EF shows as U+00EF, whose
  // UTF-8 form is C3 AF. The body "\xff" gives the same text because it is first replaced by EF BF
  // BD.
  const std::pair<std::string, std::string> cases[] = {
      {"x", "invalid character 'x' looking for beginning of value"},
      {"  }", "invalid character '}' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a"})", "invalid character '}' after object key"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"[\"a\x01\"]", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"[-.5]", "invalid character '.' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"[nul]", "invalid character ']' in literal null (expecting 'l')"},
      {std::string("[1\0]", 4), "invalid character '\\x00' after array element"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},  // a byte order mark
      {"\xff", "invalid character '\xc3\xaf' looking for beginning of value"},            // read as U+FFFD
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(parsedOrError(body), "error: " + error);
  }
}

// The error is worded from where the parser stopped: a token that is wrong where it stands is named even when
// the body ends inside it, and a number too large to convert yields to a syntax error later in the value.
TEST(JsonParse, ErrorsNearTheEndAndAfterNumbersOutOfRange) {
  // In "[00" the parser has read to the end of the body when it reports the first 0, so the walk
  // resumes before that digit, accepts it and names the second one. An out-of-range number stands
  // as the error only if the rest of the value is well-formed: "[1e5000] x" keeps it, since x lies
  // outside the value, while "[1e5000, x]" does not.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a"1e)", "invalid character '1' after object key"},
      {"[[]n", "invalid character 'n' after array element"},
      {R"({"a":1 "b)", "invalid character '\"' after object key:value pair"},
      {"[00", "invalid character '0' after array element"},
      {"[0", "unexpected EOF"},
      {"1e5000", "number 1e5000 out of range"},
      {"[1e5000] x", "number 1e5000 out of range"},
      {R"({"a":1e5000)", "unexpected EOF"},
      {"[1e5000, x]", "invalid character 'x' looking for beginning of value"},
      {R"({"a":[1e5000,1e6000 2]})", "invalid character '2' after array element"},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(parsedOrError(body), "error: " + error);
  }
}

TEST(JsonParse, DeepNestingIsCappedWithoutExhaustingTheStack) {
  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string body;
    body.reserve(depth * (open.size() + close.size()));
    for (std::size_t i = 0; i < depth; ++i) body += open;
    for (std::size_t i = 0; i < depth; ++i) body += close;
    return body;
  };
  // The containers are never closed here, yet the depth error wins because the builder refuses the
  // 10,001st opening long before the input ends.
  EXPECT_EQ(parsedOrError(std::string(1'000'000, '[')), "error: exceeded max depth");
  EXPECT_EQ(parsedOrError(nested(1'000'000, R"({"a":)", "")), "error: exceeded max depth");
  // Well-formed but one level over the cap, which pins the limit from above; the 10,000 levels
  // below pin it from within.
  EXPECT_EQ(parsedOrError(nested(10'001, "[", "]")), "error: exceeded max depth");

  auto parsed = parseJson(nested(5'000, R"({"a":[)", "]}"));  // 10,000 levels
  ASSERT_TRUE(std::holds_alternative<JsonValue>(parsed)) << std::get<std::string>(parsed);
  std::size_t depth = 0;
  // Walks down in a loop because render calls itself once per level. The count rises before the
  // check, so the empty array at the bottom is included.
  for (const JsonValue* value = &std::get<JsonValue>(parsed);;) {
    ++depth;
    if (value->type == JsonValue::Type::Object && value->members.size() == 1) {
      value = &value->members[0].value;
    } else if (value->type == JsonValue::Type::Array && !value->items.empty()) {
      value = &value->items[0];
    } else {
      break;
    }
  }
  EXPECT_EQ(depth, 10'000u);

  // A syntax error far down is still found and described.
  EXPECT_EQ(parsedOrError(std::string(9'000, '[') + "x"),
            "error: invalid character 'x' looking for beginning of value");
}

// ---- Reading into a record ----

TEST(JsonRead, SyntaxErrorFillsNothingAndAMisfitFillsTheRest) {
  Sample untouched;
  untouched.Name = "before";
  // In the first body name and count are fine before the error, yet neither may be stored: binding
  // starts only after the whole value has parsed. The value "before" would reveal both an
  // overwrite and a reset to defaults.
  for (const std::string body : {R"({"name":"x","count":1,oops})", R"({"name":"x")", ""}) {
    SCOPED_TRACE(body);
    Sample sample = untouched;
    EXPECT_NE(readJson(body, sample), std::nullopt);
    EXPECT_EQ(sample, untouched);
  }

  Sample sample;
  // The misfit comes first, yet name and code after it are still read. The key "code" fills the
  // field written as "Code", "results" matches no field and raises no error, and the second object
  // is ignored.
  EXPECT_EQ(readJson(R"({"count":"x","results":1,"name":"n","code":"ok"} {"name":"second"})", sample),
            "cannot unmarshal string into field Sample.count of type int32");
  // The field that did not fit keeps the 0 it had before.
  EXPECT_EQ(sample, (Sample{"n", {"ok", ""}, 0, 0, false, {}, {}, {}}));
}

}  // namespace
}  // namespace vexa::codec
