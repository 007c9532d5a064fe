/*
 * Fills a roff template with text built from the command tree. manPage first puts the version in,
 * then builds four blocks and has replaceLine set each one in place of the line that holds its
 * placeholder. The block builders return text without a final line feed, because the template
 * keeps the one that follows the placeholder. The tree must hold at least one command, since its
 * front is taken as the root.
 */
#include "packaging/docgen/man_page.h"

#include <cctype>

#include "packaging/docgen/shell_text.h"

namespace vexa::docgen {
namespace {

// "vexactl backup cluster NAME [flags]": the command path in bold, the placeholders in italics.
std::string usageLine(const std::string& line, const std::string& path) {
  // A line that does not begin with the path is set in bold as a whole, with no placeholders
  // marked.
  const bool withPath = line.starts_with(path);
  std::string out = "\\fB" + roffWord(withPath ? path : line) + "\\fR";
  if (!withPath) return out;
  // The font changes only where a run of word characters starts or ends, so brackets and blanks
  // stay upright: " NAME [flags]" becomes " \fINAME\fR [\fIflags\fR]".
  bool inWord = false;
  for (char c : line.substr(path.size())) {
    const bool wordChar = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    if (wordChar && !inWord) out += "\\fI";
    if (!wordChar && inWord) out += "\\fR";
    inWord = wordChar;
    out += c == '-' ? std::string("\\-") : std::string(1, c);
  }
  return inWord ? out + "\\fR" : out;
}

std::string flagItems(const std::vector<const command::Flag*>& flags) {
  std::string out;
  for (const command::Flag* flag : flags) {
    out += ".TP\n";
    if (flag->shorthand != 0) out += "\\fB\\-" + roffWord(std::string(1, flag->shorthand)) + "\\fR, ";
    out += "\\fB\\-\\-" + roffWord(flag->name) + "\\fR";
    if (const std::string type = typeWord(*flag); !type.empty()) out += " \\fI" + type + "\\fR";
    out += "\n" + roffText(helpWithDefault(*flag)) + "\n";
  }
  return out;
}

std::string synopsis(const std::vector<CommandDoc>& tree) {
  std::string out = ".nf\n";
  for (const CommandDoc& doc : tree) {
    // The root has no parent and so keeps its usage lines here even though it has subcommands.
    if (doc.command->parent() != nullptr && !doc.subcommands.empty()) continue;  // verbs: see their resources
    for (const std::string& line : doc.usageLines) out += usageLine(line, doc.path) + "\n";
  }
  return out + ".fi";
}

std::string longText(const command::Command& command) {
  std::string text = command.longText().empty() ? command.shortText() : command.longText();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::string out;
  // The breaks go in after roffText has run, or it would guard their leading dot and print them as
  // text. "a\nb" becomes "a\n.br\nb".
  for (char c : roffText(text)) out += c == '\n' ? std::string("\n.br\n") : std::string(1, c);
  return out;
}

std::string commands(const std::vector<CommandDoc>& tree) {
  std::string out;
  for (const CommandDoc& doc : tree) {
    // The root is left out, as its text and flags fill @DESCRIPTION@ and @GLOBAL_OPTIONS@.
    if (doc.command->parent() == nullptr) continue;
    out += ".SS \"" + roffWord(doc.path) + "\"\n.nf\n";
    for (const std::string& line : doc.usageLines) out += usageLine(line, doc.path) + "\n";
    out += ".fi\n.PP\n" + longText(*doc.command) + "\n";
    if (!doc.subcommands.empty()) {
      out += ".PP\nCommands:\n.RS\n";
      for (const command::Command* child : doc.subcommands) {
        out += ".TP\n\\fB" + roffWord(child->name()) + "\\fR\n" + roffText(child->shortText()) + "\n";
      }
      out += ".RE\n";
    }
    out += ".PP\nFlags:\n.RS\n" + flagItems(doc.flags) + ".RE\n";
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string globalOptions(const CommandDoc& root) {
  std::string out = flagItems(root.flags);
  if (!out.empty()) out.pop_back();
  return out;
}

bool replaceLine(std::string& text, std::string_view placeholder, const std::string& replacement) {
  // The line feeds on both sides limit the match to a whole line, so a mention of the placeholder
  // within prose stays. The placeholder needs a line before it.
  const std::string line = "\n" + std::string(placeholder) + "\n";
  const std::size_t at = text.find(line);
  if (at == std::string::npos) return false;
  // Starting at + 1 keeps the line feed in front.
  text.replace(at + 1, placeholder.size(), replacement);
  return true;
}

}  // namespace

ManPage manPage(std::string_view templateText, const std::vector<CommandDoc>& tree,
                std::string_view version) {
  std::string text(templateText);
  // This runs before the blocks go in, so @VERSION@ within a help text is left alone. 9 is the
  // placeholder's length.
  for (std::size_t at; (at = text.find("@VERSION@")) != std::string::npos;) text.replace(at, 9, version);
  const CommandDoc& root = tree.front();
  const std::pair<std::string_view, std::string> parts[] = {
      {"@SYNOPSIS@", synopsis(tree)},
      {"@DESCRIPTION@", longText(*root.command)},
      {"@COMMANDS@", commands(tree)},
      {"@GLOBAL_OPTIONS@", globalOptions(root)},
  };
  for (const auto& [placeholder, replacement] : parts) {
    if (!replaceLine(text, placeholder, replacement)) {
      return {.text = {}, .error = "the template has no line " + std::string(placeholder)};
    }
  }
  return {.text = std::move(text), .error = std::nullopt};
}

}  // namespace vexa::docgen
