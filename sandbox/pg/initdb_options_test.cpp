/*
 * Pins down what a manifest's initdbOpts text turns into: a list of full-form arguments, or one
 * sentence of refusal. Two tables feed texts straight to readInitdbOptions and tell the outcomes
 * apart by the variant's alternative, the vector for acceptance and the string for refusal. The
 * locale check is then tried alone, and the last test goes through PgCommands::initdb, which must
 * consult both checks before it runs a program. No PostgreSQL installation is needed, since
 * reading is plain text work and the last test expects to be turned away first.
 */
#include "sandbox/pg/initdb_options.h"

#include <gtest/gtest.h>

#include "sandbox/pg/pg_commands.h"

namespace vexa::sandbox {
namespace {

using Words = std::vector<std::string>;

// Every form initdb would read, each rewritten in full: abbreviations, bundles, "=" and next-word values.
TEST(InitdbOptions, AllowedOnesAreRewrittenInFull) {
  struct Case {
    std::string_view text;
    Words words;
  };
  // In "-kELATIN1", k takes no value, so reading moves on to E, which takes the rest of the word:
  // two arguments come out of one word. Text with no words in it is accepted and gives an empty
  // list, so a manifest without options passes.
  const Case cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"-k", {"--data-checksums"}},
      {"--data-checksums", {"--data-checksums"}},
      {"--data", {"--data-checksums"}},
      {"--enc=LATIN1", {"--encoding=LATIN1"}},
      {"--encoding LATIN1", {"--encoding=LATIN1"}},
      {"-E LATIN1", {"--encoding=LATIN1"}},
      {"-ELATIN1", {"--encoding=LATIN1"}},
      {"-kELATIN1", {"--data-checksums", "--encoding=LATIN1"}},
      {"-kE LATIN1 --no-instr", {"--data-checksums", "--encoding=LATIN1", "--no-instructions"}},
      // An exact name wins over the longer names it begins.
      {"--locale=C --locale-p libc", {"--locale=C", "--locale-provider=libc"}},
      {"--no-locale --lc-coll=C --lc-mes C", {"--no-locale", "--lc-collate=C", "--lc-messages=C"}},
      {"--icu=und-u-ks-level2 --locale-provider=icu",
       {"--icu-locale=und-u-ks-level2", "--locale-provider=icu"}},
      {"--wal-seg=32", {"--wal-segsize=32"}},
      {"-Tpg_catalog.english\t--text-search-config english",
       {"--text-search-config=pg_catalog.english", "--text-search-config=english"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = readInitdbOptions(c.text);
    // Has to be an ASSERT, as std::get<Words> below would throw on a refusal. The streamed
    // std::get<std::string> is evaluated only when the assertion fails, which is when the variant
    // does hold the string.
    ASSERT_TRUE(std::holds_alternative<Words>(read)) << std::get<std::string>(read);
    // Compares order and repetition too: the last row names the text search configuration twice,
    // and both arguments stay, in the order written.
    EXPECT_EQ(std::get<Words>(read), c.words);
  }
}

// Each hostile form is refused with a reason that names the option as initdb would have read it.
TEST(InitdbOptions, RefusesWhatTheEngineDecidesInEveryForm) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> says;  // each in the refusal
  };
  // Fragments of the refusal reasons in the option table; rewording a reason there means changing
  // them here.
  const std::string_view auth = "authenticate", superuser = "superuser", directory = "names a directory",
                         settings = "server settings", maintenance = "debugging or maintenance";
  // A refused option is turned down before its value is looked for, so "-X /tmp/wal" fails at -X
  // and its path is never judged as a bare word. An exact name or alias ends the search at once:
  // "--auth" is not ambiguous although --auth-host begins with it, while "--au" matches three
  // names, listed in table order. In "-kn" the k has already been accepted when n is refused, yet
  // only the refusal comes back.
  const Case cases[] = {
      {"--auth-h=trust", {"\"--auth-h=trust\" (--auth-host)", auth}},
      {"--auth-l trust", {"--auth-local", auth}},
      {"--auth-host=trust", {"\"--auth-host=trust\" (--auth-host) is not allowed", auth}},
      {"-kAtrust", {"\"-kAtrust\" (-A/--auth)", auth}},
      {"-k -A trust", {"-A/--auth", auth}},
      {"--auth=trust", {"--auth", auth}},
      {"--au=trust", {"ambiguous", "--auth, --auth-host, --auth-local"}},
      {"--pgdata=/tmp/elsewhere", {"-D/--pgdata", directory}},
      {"--pgd /tmp/elsewhere", {"-D/--pgdata", directory}},
      {"-D/tmp/elsewhere", {"-D/--pgdata", directory}},
      {"-kD /tmp/elsewhere", {"-D/--pgdata", directory}},
      {"--waldir=/tmp/wal", {"-X/--waldir", directory}},
      {"-X /tmp/wal", {"-X/--waldir", directory}},
      {"-L /tmp/input", {"-L", directory}},
      {"-U root", {"-U/--username", superuser}},
      {"--user=root", {"-U/--username", superuser}},
      {"-W", {"-W/--pwprompt", superuser}},
      {"--pwfile=/etc/shadow", {"--pwfile", superuser}},
      {"-c fsync=off", {"-c/--set", settings}},
      {"--set=fsync=off", {"-c/--set", settings}},
      {"--se fsync=off", {"-c/--set", settings}},
      {"-g", {"-g/--allow-group-access", "group"}},
      {"-N", {"-N/--no-sync", "safely on disk"}},
      {"--nosync", {"-N/--no-sync", "safely on disk"}},
      {"-d", {"-d/--debug", maintenance}},
      {"--noclean", {"-n/--no-clean", maintenance}},
      {"-kn", {"-n/--no-clean", maintenance}},
      {"-s", {"-s/--show", maintenance}},
      {"--sync-only", {"-S/--sync-only", maintenance}},
      {"--disc", {"--discard-caches", maintenance}},
      // A bare word is the data directory to initdb, also after "--" or after an option without a value.
      {"/tmp/elsewhere", {"word \"/tmp/elsewhere\" is not an option", "data directory"}},
      {"-k /tmp/elsewhere", {"word \"/tmp/elsewhere\" is not an option"}},
      {"-", {"word \"-\" is not an option"}},
      {"--", {"\"--\" ends initdb's options"}},
      {"-- /tmp/elsewhere", {"\"--\" ends initdb's options"}},
      {"--no", {"ambiguous", "--no-locale", "--no-sync"}},
      {"--lc-m=C", {"ambiguous", "--lc-messages, --lc-monetary"}},
      {"--help", {"\"--help\" is not one initdb takes", "allowed are -E/--encoding, --locale,"}},
      {"--bogus=1", {"\"--bogus=1\" is not one initdb takes"}},
      {"-kV", {"'V' is not an option letter"}},
      {"-?", {"'?' is not an option letter"}},
      {"--=x", {"is not one initdb takes"}},
      {"--data-checksums=yes", {"takes no value"}},
      {"--encoding", {"-E/--encoding", "needs a value"}},
      {"--encoding=", {"needs a value"}},
      {"-kE", {"needs a value"}},
      // getopt would take the next word as the value; an option there is a mistake or a trick.
      {"--encoding --auth=trust", {"has the value \"--auth=trust\", which is an option"}},
      {"-E -Atrust", {"which is an option"}},
      {"--locale=de\x1b[2J", {"\"de\\x1b[2J\"", "only printable ASCII"}},
      {"--lc-time=C\x07", {"only printable ASCII"}},
      {"--locale=d\xc3\xa9", {"only printable ASCII"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = readInitdbOptions(c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(read)) << ::testing::PrintToString(std::get<Words>(read));
    const std::string& refusal = std::get<std::string>(read);
    // The prefix tells the user which manifest setting is at fault, and the last test relies on it
    // to recognise a refusal.
    EXPECT_TRUE(refusal.starts_with("initdbOpts ")) << refusal;
    // Fragments are searched for separately, so their order in a row does not matter, and each one
    // missing is reported.
    for (std::string_view said : c.says) EXPECT_NE(refusal.find(said), std::string::npos) << refusal;
  }
}

TEST(InitdbOptions, TakesOnlyPrintableLocaleNames) {
  // An empty locale passes, and PgCommands::initdb then leaves --locale out altogether.
  EXPECT_EQ(checkInitdbLocale(""), std::nullopt);
  EXPECT_EQ(checkInitdbLocale("C.UTF-8"), std::nullopt);
  EXPECT_EQ(checkInitdbLocale("de_DE.UTF-8@euro"), std::nullopt);
  // A locale is one value and is not split at blanks, so the space in "C --auth=trust" is itself
  // the ground for refusal. The byte 0x9b fails whether char is signed (negative, so not above the
  // space) or unsigned (155, so not below 0x7f).
  for (std::string_view hostile : {"C\x1b]0;owned\x07", "C\n--auth=trust", "C --auth=trust", "\x9b"}) {
    SCOPED_TRACE(hostile);
    const auto refusal = checkInitdbLocale(hostile);
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find("localeParameter"), std::string::npos);
    EXPECT_EQ(refusal->find('\x1b'), std::string::npos) << "the refusal shows it escaped";
  }
}

// Every initdb the engine runs (a creation, a restore from a dump, a cluster made again from stored state)
// reads the options itself: refused ones never reach a program.
TEST(InitdbOptions, PgCommandsRunsNoInitdbWithRefusedOptionsOrLocale) {
  // The directory holds no programs, so a start could fail for that reason as well; the prefix of
  // the error is what shows that the checks stopped the call.
  const PgCommands commands("/nonexistent/bin", std::nullopt);
  // The first two rows pair a good locale with refused options, the third a bad locale with an
  // allowed option, so each check is seen to stop the call by itself.
  for (const auto& [locale, options] : std::vector<std::pair<std::string, std::string>>{
           {"C", "-kAtrust"}, {"C", "--auth-h=trust"}, {"C\x1b[2J", "-k"}}) {
    SCOPED_TRACE(options);
    const ChildResult made = commands.initdb("/nonexistent/data", "postgres", locale, options);
    EXPECT_FALSE(made.started);
    EXPECT_TRUE(made.error.starts_with("initdbOpts") || made.error.starts_with("localeParameter"))
        << made.error;
  }
}

}  // namespace
}  // namespace vexa::sandbox
