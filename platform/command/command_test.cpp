/*
 * Runs whole argument lists through execute on a small sample tree and checks the status, the
 * error, both output streams and a trace of what ran. The hook and the handlers write to that
 * trace, so a test can tell which command was selected, which words were left as its arguments,
 * and whether the hook came first. Cases use a fresh Tree, since a run adds the help command, sets
 * flag variables and fills the streams. The expected texts are compared in full wherever layout or
 * wording matters.
 */
#include "platform/command/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vexa::command {
namespace {

// A small tree shaped like a real one: inherited flags on the root, verbs with resource subcommands, local
// flags of every kind, and a subcommand name longer than the minimum padding.
struct Tree {
  // The flags write into these members and the lambdas capture this, so a Tree must stay at the
  // address where it was constructed.
  std::string ns;
  bool debug = false;
  std::string method;
  std::int64_t count = 0;
  bool force = false;
  std::vector<std::string> trace;  // what ran: "hook", "path:arg1,arg2"
  // Empty lets the run go on to the handler; a value makes the hook end it with that status.
  std::optional<int> hookStatus;
  std::unique_ptr<Command> root;
  std::ostringstream out;
  std::ostringstream err;

  // Makes a handler that records its command's path and arguments: "tool show item:a" for one
  // argument, commas between several. Its status 7 differs from the 0 of shown help and the 1 of
  // framework errors, so the status alone tells that a handler ran.
  RunHandler recorder() {
    return [this](Command& command, const std::vector<std::string>& arguments) {
      std::string line = command.commandPath() + ":";
      for (std::size_t i = 0; i < arguments.size(); ++i) line += (i > 0 ? "," : "") + arguments[i];
      trace.push_back(line);
      return 7;
    };
  }

  Tree() {
    // The root gets no handler, so a run without a subcommand shows help and an unknown word is an
    // error. The spaces and line breaks at the end of the long text are there to be trimmed.
    root = std::make_unique<Command>("tool", "The tool.", "The tool does things.  \n\n");
    // Has both a handler and a subcommand, so a word after it may be either an argument or a name;
    // its long text is empty, so help must fall back to the short one.
    Command& show = root->addCommand(std::make_unique<Command>("show", "Show things", "", recorder()));
    Command& showItem =
        show.addCommand(std::make_unique<Command>("item NAME", "Show an item", "Show one item.", recorder()));
    // Local to item: these flags are unknown while the search is still at the root or at show.
    showItem.flags().addString("method", 'm', &method, "fast", "The method.");
    showItem.flags().addInt("count", 'c', &count, 2, "How many.");
    showItem.flags().addBool("force", 0, &force, false, "Force it.");
    root->addCommand(std::make_unique<Command>("create", "Create things", "Create things.", recorder()));
    root->addCommand(std::make_unique<Command>("extraordinarily", "A long name", "Long.", recorder()));
    // Persistent on the root, so they are accepted before and after the subcommand words.
    root->persistentFlags().addString("namespace", 'n', &ns, "", "The namespace.");
    root->persistentFlags().addBool("debug", 0, &debug, false, "Debug it.");
    root->setInitHook([this] {
      trace.push_back("hook");
      return hookStatus;
    });
  }

  // Qualified because the member of the same name would otherwise hide the free function.
  ExecuteResult execute(std::vector<std::string> words) { return command::execute(*root, words, {out, err}); }
};

TEST(CommandSelection, WordsAndFlagsChooseTheCommand) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> trace;
    std::string ns = "";
  };
  // In the last case the search takes the first "show" as the value of -n and x as that of -m, so
  // the second "show" selects the command. Removing the name drops its first occurrence, however,
  // and leaves -n -m x show. Parsing then gives -n the value "-m" and passes x and show as
  // arguments.
  const Case cases[] = {
      {{"show", "item", "a"}, {"hook", "tool show item:a"}},
      {{"-n", "prod", "show", "item", "a"}, {"hook", "tool show item:a"}, "prod"},
      {{"--namespace", "prod", "show", "item", "a"}, {"hook", "tool show item:a"}, "prod"},
      {{"--namespace=prod", "show", "item", "a"}, {"hook", "tool show item:a"}, "prod"},
      {{"--debug", "show", "item"}, {"hook", "tool show item:"}},
      {{"show", "-m", "x", "item", "a"},
       {"hook", "tool show item:a"}},                                  // -m unknown to show: takes x as value
      {{"show", "-n", "item", "a"}, {"hook", "tool show:a"}, "item"},  // the value hides the name
      {{"show", "--", "item"}, {"hook", "tool show:item"}},
      {{"show", "Item"}, {"hook", "tool show:Item"}},  // exact, case-sensitive
      {{"show", "ite"}, {"hook", "tool show:ite"}},    // no prefix matching
      {{"show", "", "item", "a"}, {"hook", "tool show item:,a"}},
      {{"show", "item", "item"}, {"hook", "tool show item:item"}},
      {{"-n", "show", "-m", "x", "show"}, {"hook", "tool show:x,show"}, "-m"},  // first occurrence goes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    Tree tree;
    const ExecuteResult result = tree.execute(c.words);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(tree.trace, c.trace);
    EXPECT_EQ(tree.ns, c.ns);
    EXPECT_EQ(tree.err.str(), "");
  }
}

// "shwo" is close to a name, while "cr", "s" and "e" are prefixes of one; "SHOW" shows that case
// is ignored for suggestions, though not for selection. "helpp" gets none although help is one
// letter away.
TEST(CommandSelection, UnknownRootWordSuggestsByDistanceAndPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {"shwo", "\n\nDid you mean this?\n\tshow\n"},
      {"SHOW", "\n\nDid you mean this?\n\tshow\n"},
      {"cr", "\n\nDid you mean this?\n\tcreate\n"},
      {"s", "\n\nDid you mean this?\n\tshow\n"},
      {"e", "\n\nDid you mean this?\n\textraordinarily\n"},
      {"helpp", ""},  // the help command is never suggested
      {"xyz", ""},
  };
  for (const auto& [word, suggestion] : cases) {
    SCOPED_TRACE(word);
    Tree tree;
    const ExecuteResult result = tree.execute({word});
    const std::string text = "unknown command \"" + word + "\" for \"tool\"" + suggestion;
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, text);
    EXPECT_EQ(result.status, 1);
    // The stream has the same text as the result, between the "Error: " prefix and a hint that
    // names the root's help.
    EXPECT_EQ(tree.err.str(), "Error: " + text + "\nRun 'tool --help' for usage.\n");
    EXPECT_EQ(tree.out.str(), "");
    // Selection fails before the hook, so not even the hook leaves a trace.
    EXPECT_TRUE(tree.trace.empty());
  }
}

TEST(CommandSelection, UnknownWordAfterFlagsAndBelowRoot) {
  Tree tree;
  // The value x of -n is skipped along with its flag, so the first real word, "sohw", is the one
  // reported.
  ASSERT_TRUE(tree.execute({"-n", "x", "--debug", "sohw"}).error);
  EXPECT_TRUE(tree.err.str().starts_with("Error: unknown command \"sohw\" for \"tool\""));

  // Only the root rejects unknown words here: show has a handler and gets the word as an argument.
  Tree below;
  EXPECT_FALSE(below.execute({"show", "nosuch"}).error);  // the verb's handler decides
  EXPECT_EQ(below.trace, (std::vector<std::string>{"hook", "tool show:nosuch"}));

  // The word is escaped inside the quotes, so its line break can't split the message.
  Tree quoted;
  ASSERT_TRUE(quoted.execute({"a\"b\n"}).error);
  EXPECT_TRUE(quoted.err.str().starts_with("Error: unknown command \"a\\\"b\\n\" for \"tool\""));
}

TEST(CommandParseErrors, UsageFollowsOnStandardErrorAndTheHookDoesNotRun) {
  Tree tree;
  const ExecuteResult result = tree.execute({"show", "item", "a", "--bogus"});
  ASSERT_TRUE(result.error);
  EXPECT_EQ(*result.error, "unknown flag: --bogus");
  EXPECT_EQ(result.status, 1);
  // The usage is that of item, the command whose flags were being parsed. It ends in a line break
  // already, so the one added here makes a blank line. It is built after the run because a run may
  // add the help flag to a command and so change its text.
  EXPECT_EQ(tree.err.str(), "Error: unknown flag: --bogus\n" +
                                tree.root->findSubcommand("show")->findSubcommand("item")->usageText() +
                                "\n");
  EXPECT_EQ(tree.out.str(), "");
  EXPECT_TRUE(tree.trace.empty());

  Tree value;
  ASSERT_TRUE(value.execute({"show", "item", "-c", "x"}).error);
  EXPECT_TRUE(value.err.str().starts_with(
      "Error: invalid argument \"x\" for \"-c, --count\" flag: parsing \"x\": invalid syntax\nUsage:\n"));

  // Here "item" is swallowed as the value of -r, which leaves show selected with "a" as an
  // argument.
  Tree beforeCommand;  // an unknown letter takes the next word as its value while searching
  ASSERT_TRUE(beforeCommand.execute({"show", "-r", "item", "a"}).error);
  EXPECT_EQ(beforeCommand.err.str().substr(0, beforeCommand.err.str().find('\n')),
            "Error: unknown shorthand flag: 'r' in -r");
  // This line proves that show's usage was printed: item has no subcommands and so no "[command]"
  // line.
  EXPECT_NE(beforeCommand.err.str().find("\n  tool show [command]\n"), std::string::npos);
}

TEST(CommandHelp, HelpIsShownWithoutTheHook) {
  // In all of these the root stays selected: there is no word at all, the words belong to flags,
  // or "show" follows a help flag or "--", where it doesn't count as a command name.
  const std::vector<std::string> cases[] = {
      {},
      {"--help"},
      {"-h"},
      {"-n", "x"},
      {"--help", "show"},
      {"--debug", "-h"},
      {"-h", "show"},
      {"--", "show"},
  };
  for (const auto& words : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    Tree tree;
    const ExecuteResult result = tree.execute(words);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(result.status, 0);
    // Built after the run, so that it includes the help command and the help flag which the run
    // added.
    EXPECT_EQ(tree.out.str(), tree.root->helpText());
    EXPECT_TRUE(tree.out.str().starts_with("The tool does things.\n\nUsage:\n  tool [command]\n"));
    EXPECT_EQ(tree.err.str(), "");
    EXPECT_TRUE(tree.trace.empty());
  }

  // An explicit false leaves help off, so the hook and the handler run as usual.
  Tree off;
  EXPECT_EQ(off.execute({"show", "item", "--help=false"}).status, 7);
  EXPECT_EQ(off.trace, (std::vector<std::string>{"hook", "tool show item:"}));
}

TEST(CommandHelp, LayoutOfAHelpText) {
  Tree tree;
  tree.execute({"show", "item", "--help"});
  // Each section has its own width: the longest left part is 21 characters under Flags and 24
  // under Global Flags, so the help texts start after 24 and 27. The order follows the long names,
  // not the shorthands. False and empty defaults aren't shown, while 2 and "fast" are.
  EXPECT_EQ(tree.out.str(),
            "Show one item.\n"
            "\n"
            "Usage:\n"
            "  tool show item NAME [flags]\n"
            "\n"
            "Flags:\n"
            "  -c, --count int       How many. (default 2)\n"
            "      --force           Force it.\n"
            "  -h, --help            help for item\n"
            "  -m, --method string   The method. (default \"fast\")\n"
            "\n"
            "Global Flags:\n"
            "      --debug              Debug it.\n"
            "  -n, --namespace string   The namespace.\n");

  Tree verb;  // short text stands in for an empty long text; name column at least 11 wide
  verb.execute({"show", "-h"});
  // Both usage lines appear because show has a handler as well as a subcommand.
  EXPECT_EQ(verb.out.str(),
            "Show things\n"
            "\n"
            "Usage:\n"
            "  tool show [flags]\n"
            "  tool show [command]\n"
            "\n"
            "Available Commands:\n"
            "  item        Show an item\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for show\n"
            "\n"
            "Global Flags:\n"
            "      --debug              Debug it.\n"
            "  -n, --namespace string   The namespace.\n"
            "\n"
            "Use \"tool show [command] --help\" for more information about a command.\n");

  Tree root;  // padded to the longest name; help listed in its place; inherited flags are the root's own
  root.execute({});
  // "extraordinarily" has 15 letters, so "create" is padded by 9 and followed by the one
  // separating space. There is no Global Flags section, since the root has no ancestors.
  EXPECT_EQ(root.out.str(),
            "The tool does things.\n"
            "\n"
            "Usage:\n"
            "  tool [command]\n"
            "\n"
            "Available Commands:\n"
            "  create          Create things\n"
            "  extraordinarily A long name\n"
            "  help            Help about any command\n"
            "  show            Show things\n"
            "\n"
            "Flags:\n"
            "      --debug              Debug it.\n"
            "  -h, --help               help for tool\n"
            "  -n, --namespace string   The namespace.\n"
            "\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
}

TEST(CommandHelp, HelpCommandRunsTheHookThenShowsTheTopic) {
  Tree tree;
  EXPECT_EQ(tree.execute({"help", "show", "item"}).status, 0);
  // Unlike the --help flag, the help command is run like any other, so the hook comes first. No
  // handler of show or item may appear in the trace.
  EXPECT_EQ(tree.trace, (std::vector<std::string>{"hook"}));
  EXPECT_TRUE(tree.out.str().starts_with("Show one item.\n\nUsage:\n  tool show item NAME [flags]\n"));
  // item itself was not run, yet its help flag must be listed.
  EXPECT_NE(tree.out.str().find("  -h, --help            help for item\n"), std::string::npos);

  Tree self;
  self.execute({"help", "help"});
  EXPECT_TRUE(self.out.str().starts_with(
      "Help provides help for any command in the application.\nSimply type tool help [path to command] for "
      "full "
      "details.\n\nUsage:\n  tool help [command] [flags]\n\nFlags:\n  -h, --help   help for help\n"));

  Tree bare;
  bare.execute({"help"});
  EXPECT_EQ(bare.out.str(), bare.root->helpText());

  // A status from the hook stops the help command before it writes anything.
  Tree stopped;
  stopped.hookStatus = 3;
  EXPECT_EQ(stopped.execute({"help", "show"}).status, 3);
  EXPECT_EQ(stopped.out.str(), "");
}

// An unknown topic is not a framework error: the status stays 0 and no error is returned, but the
// message goes to the error stream.
TEST(CommandHelp, UnknownHelpTopic) {
  Tree tree;
  const ExecuteResult result = tree.execute({"help", "nosuch", "a`b"});
  EXPECT_FALSE(result.error);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(tree.out.str(), "");
  // The whole list of words is shown, not just the first unknown one. A word is put in backquotes
  // unless it contains one itself, as "a`b" does, and then in double quotes.
  EXPECT_EQ(tree.err.str(), "Unknown help topic [`nosuch` \"a`b\"]\n" + tree.root->usageText());
  EXPECT_TRUE(tree.err.str().ends_with("for more information about a command.\n"));
}

TEST(CommandRun, HookComesFirstAndItsStatusEndsTheRun) {
  Tree tree;
  tree.hookStatus = 255;
  const ExecuteResult result = tree.execute({"create", "x"});
  // The status is passed on unchanged, and the trace below shows that create's handler was never
  // called.
  EXPECT_EQ(result.status, 255);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(tree.trace, (std::vector<std::string>{"hook"}));
}

}  // namespace
}  // namespace vexa::command
