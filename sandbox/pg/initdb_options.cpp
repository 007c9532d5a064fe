#include "sandbox/pg/initdb_options.h"

#include <algorithm>

#include "platform/text/quote.h"

namespace vexa::sandbox {
namespace {

// Why an option is refused; null for the allowed ones.
constexpr const char* kAllowed = nullptr;
constexpr const char* kAuthentication =
    "it sets how connections authenticate, which the local engine decides";
constexpr const char* kSuperuser = "it sets the superuser or its password, which the local engine decides";
constexpr const char* kDirectory = "it names a directory, which the local engine decides";
constexpr const char* kSettings = "it sets server settings, which the local engine decides";
constexpr const char* kGroupAccess = "it opens the cluster's files to the servers' group";
constexpr const char* kNoSync = "the cluster's files would not be safely on disk when it is told made";
constexpr const char* kNotACreation = "it is for debugging or maintenance, not for making a cluster";

struct InitdbOption {
  std::string_view name;   // the long name; empty for an option with a short form only
  std::string_view alias;  // an older long name of the same option
  char letter;             // the short form; 0 for none
  bool takesValue;
  const char* refusal;
};

// Every option of initdb 15 (its getopt string "A:dD:E:gkL:nNsST:U:WX:" and its long option table), and the
// -c/--set of later versions, refused by name. What is not here is refused as unknown, --help and --version
// included: initdb would exit without making a cluster.
constexpr InitdbOption kOptions[] = {
    {"auth", "", 'A', true, kAuthentication},
    {"auth-host", "", 0, true, kAuthentication},
    {"auth-local", "", 0, true, kAuthentication},
    {"pgdata", "", 'D', true, kDirectory},
    {"waldir", "", 'X', true, kDirectory},
    {"", "", 'L', true, kDirectory},
    {"username", "", 'U', true, kSuperuser},
    {"pwprompt", "", 'W', false, kSuperuser},
    {"pwfile", "", 0, true, kSuperuser},
    {"set", "", 'c', true, kSettings},
    {"allow-group-access", "", 'g', false, kGroupAccess},
    {"no-sync", "nosync", 'N', false, kNoSync},
    {"sync-only", "", 'S', false, kNotACreation},
    {"debug", "", 'd', false, kNotACreation},
    {"discard-caches", "", 0, false, kNotACreation},
    {"no-clean", "noclean", 'n', false, kNotACreation},
    {"show", "", 's', false, kNotACreation},
    {"encoding", "", 'E', true, kAllowed},
    {"locale", "", 0, true, kAllowed},
    {"lc-collate", "", 0, true, kAllowed},
    {"lc-ctype", "", 0, true, kAllowed},
    {"lc-messages", "", 0, true, kAllowed},
    {"lc-monetary", "", 0, true, kAllowed},
    {"lc-numeric", "", 0, true, kAllowed},
    {"lc-time", "", 0, true, kAllowed},
    {"no-locale", "", 0, false, kAllowed},
    {"locale-provider", "", 0, true, kAllowed},
    {"icu-locale", "", 0, true, kAllowed},
    {"data-checksums", "", 'k', false, kAllowed},
    {"wal-segsize", "", 0, true, kAllowed},
    {"text-search-config", "", 'T', true, kAllowed},
    {"no-instructions", "", 0, false, kAllowed},
};

// "-E/--encoding", "--locale", "-L".
std::string shown(const InitdbOption& option) {
  if (option.name.empty()) return std::string("-") + option.letter;
  const std::string full = "--" + std::string(option.name);
  return option.letter != 0 ? std::string("-") + option.letter + "/" + full : full;
}

std::vector<std::string> splitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string named(std::string_view word) { return "initdbOpts option " + text::quoteWord(word); }

// The option a long word names, as getopt_long finds it: the exact name, else the one option that the name
// begins (an option's two names count once); several are ambiguous and none is unknown.
std::variant<const InitdbOption*, std::string> longOption(std::string_view name, std::string_view word) {
  std::vector<const InitdbOption*> found;
  for (const InitdbOption& option : kOptions) {
    if (option.name.empty()) continue;
    if (name == option.name || (!option.alias.empty() && name == option.alias)) return &option;
    if (!name.empty() && (option.name.starts_with(name) || option.alias.starts_with(name))) {
      found.push_back(&option);
    }
  }
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    return named(word) + " is not one initdb takes; allowed are " + allowedInitdbOptions();
  }
  std::string candidates;
  for (const InitdbOption* option : found) {
    candidates += (candidates.empty() ? "" : ", ") + ("--" + std::string(option->name));
  }
  return named(word) + " is ambiguous: it could be " + candidates;
}

const InitdbOption* shortOption(char letter) {
  for (const InitdbOption& option : kOptions) {
    if (option.letter == letter) return &option;
  }
  return nullptr;
}

// The option checked and, when allowed, written out in full; why not otherwise.
std::optional<std::string> take(const InitdbOption& option, std::optional<std::string_view> value,
                                std::string_view word, std::vector<std::string>& out) {
  const std::string what = named(word) + " (" + shown(option) + ")";
  if (option.refusal) return what + " is not allowed: " + option.refusal;
  if (!option.takesValue) {
    if (value) return what + " takes no value";
    out.push_back("--" + std::string(option.name));
    return std::nullopt;
  }
  if (!value || value->empty()) return what + " needs a value";
  // A value that reads as an option is a mistake (getopt would take it as the value all the same).
  if (value->front() == '-')
    return what + " has the value " + text::quoteWord(*value) + ", which is an option";
  if (!std::all_of(value->begin(), value->end(), [](char c) { return c > ' ' && c < 0x7f; })) {
    return what + " has the value " + text::quoteWord(*value) + ": only printable ASCII is taken";
  }
  out.push_back("--" + std::string(option.name) + "=" + std::string(*value));
  return std::nullopt;
}

}  // namespace

std::variant<std::vector<std::string>, std::string> readInitdbOptions(std::string_view text) {
  const std::vector<std::string> words = splitWords(text);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // A required value may be the next word, whatever it holds, as getopt takes it.
    const auto nextWord = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= words.size()) return std::nullopt;
      return words[++i];
    };
    if (word == "--") {
      return "initdbOpts word \"--\" ends initdb's options: what follows would name the data directory, "
             "which "
             "the local engine decides";
    }
    if (word.size() < 2 || word.front() != '-') {
      return "initdbOpts word " + text::quoteWord(word) +
             " is not an option: initdb would take it for the data directory, which the local engine decides";
    }
    if (word.starts_with("--")) {
      const std::string_view body = word.substr(2);
      const std::size_t equals = body.find('=');
      auto found = longOption(body.substr(0, equals), word);
      if (auto* refused = std::get_if<std::string>(&found)) return *refused;
      const InitdbOption& option = *std::get<const InitdbOption*>(found);
      std::optional<std::string_view> value;
      if (equals != std::string_view::npos) {
        value = body.substr(equals + 1);
      } else if (option.takesValue && !option.refusal) {
        value = nextWord();
      }
      if (auto refused = take(option, value, word, out)) return *refused;
      continue;
    }
    // Bundled short options: each letter in turn; one that takes a value takes the rest of the word, or the
    // next word when nothing follows it.
    for (std::size_t at = 1; at < word.size(); ++at) {
      const InitdbOption* option = shortOption(word[at]);
      if (!option) {
        return named(word) + ": " + text::quoteCharacter(static_cast<unsigned char>(word[at])) +
               " is not an option letter initdb takes; allowed are " + allowedInitdbOptions();
      }
      if (!option->takesValue || option->refusal) {
        if (auto refused = take(*option, std::nullopt, word, out)) return *refused;
        continue;
      }
      const std::optional<std::string_view> value =
          at + 1 < word.size() ? std::optional<std::string_view>(word.substr(at + 1)) : nextWord();
      if (auto refused = take(*option, value, word, out)) return *refused;
      break;
    }
  }
  return out;
}

std::optional<std::string> checkInitdbLocale(std::string_view locale) {
  if (std::all_of(locale.begin(), locale.end(), [](char c) { return c > ' ' && c < 0x7f; })) {
    return std::nullopt;
  }
  return "localeParameter " + text::quoteWord(locale) +
         " is not a locale name: only printable ASCII is taken";
}

std::string allowedInitdbOptions() {
  std::string list;
  for (const InitdbOption& option : kOptions) {
    if (!option.refusal) list += (list.empty() ? "" : ", ") + shown(option);
  }
  return list;
}

}  // namespace vexa::sandbox
