/*
 * Checks both quoting functions, one by letting libpq parse its output, the other against a fixed
 * string.
 */
#include "sandbox/pg/sql_text.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace vexa::sandbox {
namespace {

TEST(SqlText, ConninfoValuesReadBackExactlyByLibpq) {
  for (const std::string value : {"plain", "", "x' host=evil \\", "a b=c", "\\\\'' ", "caf\xc3\xa9"}) {
    SCOPED_TRACE(value);
    char* error = nullptr;
    // The port follows the value, so a quote closed too early or left open shows as a parse error
    // or a wrong port.
    PQconninfoOption* options = PQconninfoParse(("user=" + conninfoValue(value) + " port=1").c_str(), &error);
    ASSERT_NE(options, nullptr) << error;
    std::string user, port;
    for (const PQconninfoOption* option = options; option->keyword; ++option) {
      if (std::string_view(option->keyword) == "user" && option->val) user = option->val;
      if (std::string_view(option->keyword) == "port" && option->val) port = option->val;
    }
    PQconninfoFree(options);
    EXPECT_EQ(user, value);
    EXPECT_EQ(port, "1");  // nothing in the value ended it early or added a keyword
  }
  EXPECT_EQ(conninfoValue("x' host=evil \\"), "'x\\' host=evil \\\\'");
}

TEST(SqlText, ConfigValuesDoubleTheirQuotes) {
  // The last three quotes are the doubled inner one and the closing one.
  EXPECT_EQ(configValue("cp %p '/a b/%f'"), "'cp %p ''/a b/%f'''");
}

}  // namespace
}  // namespace vexa::sandbox
