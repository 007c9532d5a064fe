// vexactl-docs: writes the manual page and the shell completion files from vexactl's command tree, at build
// time, so that a command or flag is described in one place only.
//
//   vexactl-docs man TEMPLATE VERSION OUT
//   vexactl-docs bash|zsh|fish OUT
//   vexactl-docs list            every command path and flag, one a line, for the tests

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/pkg/cmdline/root.h"
#include "packaging/docgen/command_docs.h"
#include "packaging/docgen/completions.h"
#include "packaging/docgen/man_page.h"
#include "packaging/docgen/shell_text.h"
#include "platform/system/environment.h"

namespace {

// The tree is only read; nothing runs.
class NoOperations final : public vexa::cmdline::Operations {
 public:
  std::optional<int> loadManifestFile(vexa::cmdline::CreateOptions&) override { return std::nullopt; }
  int createCluster(const vexa::cmdline::Words&, const vexa::cmdline::CreateOptions&) override { return 0; }
  int deleteCluster(const vexa::cmdline::Words&, const vexa::cmdline::DeleteOptions&) override { return 0; }
  int scaleCluster(const vexa::cmdline::Words&, const vexa::cmdline::ScaleOptions&) override { return 0; }
  int backupCluster(const vexa::cmdline::Words&, const vexa::cmdline::BackupOptions&) override { return 0; }
  int restoreCluster(const vexa::cmdline::Words&, const vexa::cmdline::RestoreOptions&) override { return 0; }
  int showCluster(const vexa::cmdline::Words&, const vexa::cmdline::ShowOptions&) override { return 0; }
  int showBackups(const vexa::cmdline::Words&) override { return 0; }
  int showVersion() override { return 0; }
};

int fail(const std::string& message) {
  std::cerr << "vexactl-docs: " << message << '\n';
  return 1;
}

int writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  return file ? 0 : fail("cannot write " + path);
}

// Tab-separated lines: "command", the path; "flag", the path, "own" or "inherited", and the flag as the
// manual page names it (-m, --method).
std::string listing(const std::vector<vexa::docgen::CommandDoc>& tree) {
  std::string out;
  for (const vexa::docgen::CommandDoc& doc : tree) {
    out += "command\t" + doc.path + "\n";
    for (const auto& [flags, origin] : {std::pair{doc.flags, "own"}, std::pair{doc.inherited, "inherited"}}) {
      for (const vexa::command::Flag* flag : flags) {
        const std::string letter = flag->shorthand != 0 ? std::string("-") + flag->shorthand + ", " : "";
        out += "flag\t" + doc.path + "\t" + origin + "\t" + letter + "--" + flag->name + "\n";
      }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return fail("usage: vexactl-docs man TEMPLATE VERSION OUT | bash|zsh|fish OUT | list");

  std::ostringstream discard;
  vexa::system::SystemClock clock;
  vexa::log::Logger logger(discard, clock, [] { return false; });
  NoOperations operations;
  vexa::cmdline::CommandTree tree({.out = discard, .logger = logger, .operations = operations}, {});
  vexa::docgen::completeTree(tree.RootCmd(), {.out = discard, .err = discard});
  const std::vector<vexa::docgen::CommandDoc> docs = vexa::docgen::describeTree(tree.RootCmd());

  const std::string& mode = args[0];
  if (mode == "list" && args.size() == 1) {
    std::cout << listing(docs);
    return std::cout.flush() ? 0 : 1;
  }
  if (mode == "man" && args.size() == 4) {
    std::ifstream file(args[1], std::ios::binary);
    std::stringstream templateText;
    templateText << file.rdbuf();
    if (!file) return fail("cannot read " + args[1]);
    const vexa::docgen::ManPage page = vexa::docgen::manPage(templateText.str(), docs, args[2]);
    if (page.error) return fail(args[1] + ": " + *page.error);
    return writeFile(args[3], page.text);
  }
  if (args.size() == 2) {
    if (mode == "bash") return writeFile(args[1], vexa::docgen::bashCompletion(docs));
    if (mode == "zsh") return writeFile(args[1], vexa::docgen::zshCompletion(docs));
    if (mode == "fish") return writeFile(args[1], vexa::docgen::fishCompletion(docs));
  }
  return fail("unknown mode or wrong number of arguments: " + mode);
}
