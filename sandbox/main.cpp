// vexa-sandbox: serves the apiserver endpoints locally until SIGINT or SIGTERM, or writes a ready set of
// certificates and a client configuration with `init`.

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/system/environment.h"
#include "platform/system/files.h"
#include "sandbox/certs.h"
#include "sandbox/server.h"
#include "sandbox/state_file.h"

namespace {

// Printed by both serve and init. The defaults named here are plain text, so a change to the
// listen address or settle time in serve has to be repeated here.
constexpr std::string_view kUsage =
    "Usage:\n"
    "  vexa-sandbox [--listen HOST:PORT] [--cert FILE --key FILE --client-ca FILE] [--passphrase-file FILE]\n"
    "               [--state FILE] [--settle SECONDS] [--idle-timeout SECONDS] [--max-connections N]\n"
    "  vexa-sandbox --plain [--listen HOST:PORT] [--passphrase-file FILE] [...]\n"
    "  vexa-sandbox init DIR [--url URL] [--namespace NS] [--passphrase-file FILE]\n"
    "\n"
    "Serves the VEXA Operator apiserver endpoints until SIGINT or SIGTERM, over HTTPS that asks every "
    "client\n"
    "for a certificate from the client CA, or over plain HTTP with --plain. Clusters and backups are kept "
    "in\n"
    "memory, and in the state file with --state.\n"
    "\n"
    "A new cluster is \"creating\" and becomes \"running\" after the settle time; a scale passes through\n"
    "\"scaling\", a restore through \"restoring\" and a delete through \"deleting\" before the cluster is "
    "gone;\n"
    "a backup is \"running\", then \"completed\". show cluster and show backups tell the current state. A "
    "change\n"
    "while another is under way, or a restore from a backup that is missing or still running, is refused.\n"
    "\n"
    "Each request is logged on standard error: time, client certificate subject, method, path, status,\n"
    "duration and the cluster named; never a request body, so no password or sealed credential. On SIGINT "
    "or\n"
    "SIGTERM the sandbox stops accepting, answers the requests under way, writes the state file and exits "
    "0.\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT      address to listen on (default 127.0.0.1:8443; port 0 picks a free one)\n"
    "  --cert FILE             the server's certificate chain (PEM)\n"
    "  --key FILE              the server's private key (PEM)\n"
    "  --client-ca FILE        the CA certificates that client certificates must chain to (PEM)\n"
    "  --plain                 plain HTTP, no certificates\n"
    "  --passphrase-file FILE  the credential passphrase, else taken from VEXA_SANDBOX_PASSPHRASE\n"
    "  --state FILE            keep clusters and backups in FILE across restarts (mode 0600: it holds the\n"
    "                          clusters' passwords); every change replaces it whole. A FILE that cannot be "
    "read\n"
    "                          or parsed stops the start and is left as it is\n"
    "  --settle SECONDS        how long a change takes (default 3; 0: at once)\n"
    "  --idle-timeout SECONDS  close a connection that has not sent a whole request for this long (default "
    "30)\n"
    "  --max-connections N     connections served at once; more clients wait their turn (default 64)\n"
    "  -h, --help              this text\n"
    "\n"
    "init writes ca.pem, ca-key.pem, server.pem, server-key.pem, client.pem, client-key.pem and a "
    ".vexaconfig\n"
    "that points at them into DIR, and prints the command that serves with those files.\n"
    "  --url URL               the apiserver URL written into .vexaconfig (default https://127.0.0.1:8443)\n"
    "  --namespace NS          the namespace written into .vexaconfig (default vexa)\n";

constexpr std::string_view kPassphraseVariable = "VEXA_SANDBOX_PASSPHRASE";

// Bad usage: the reason and a pointer to the help, exit status 2.
int usageError(std::ostream& err, std::string_view reason) {
  err << "vexa-sandbox: " << reason << "\nRun 'vexa-sandbox --help' for usage.\n";
  return 2;
}

// The file's text, or a line for the user naming the file and the system's reason.
std::optional<std::string> readFile(const std::string& path, std::ostream& err) {
  auto contents = vexa::system::readWholeFile(path, vexa::system::processWorkingDirectory());
  if (auto* error = std::get_if<vexa::system::FileError>(&contents)) {
    err << "vexa-sandbox: " << error->text << "\n";
    return std::nullopt;
  }
  return std::move(std::get<std::string>(contents));
}

// Flags given as "--name VALUE" or "--name=VALUE"; positional words kept in order.
struct ParsedArgs {
  // Names keep their leading dashes, and a flag given twice has two entries here, in the order
  // given.
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> words;
  bool plain = false;
  bool help = false;
};

// Returns the error text, so an empty optional means success. Each command passes the flags it
// takes with a value; --plain and --help are recognised for both, and it is up to the caller to
// refuse them.
std::optional<std::string> parseArgs(const std::vector<std::string>& args,
                                     const std::vector<std::string_view>& valueFlags, ParsedArgs& parsed) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
      continue;
    }
    if (arg == "--plain") {
      parsed.plain = true;
      continue;
    }
    // Tested before the unknown-flag check so that the user gets the reason. "--passphrase-file"
    // does not match, because the prefix includes the equals sign.
    if (arg == "--passphrase" || arg.starts_with("--passphrase=")) {
      return std::string(
                 "the passphrase is not taken on the command line, where every user can see it: use "
                 "--passphrase-file FILE or ") +
             std::string(kPassphraseVariable);
    }
    // A lone "-" counts as a word, not as a flag.
    if (!arg.starts_with("-") || arg == "-") {
      parsed.words.push_back(arg);
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    if (std::find(valueFlags.begin(), valueFlags.end(), name) == valueFlags.end()) {
      return "unknown flag " + name;
    }
    if (equals != std::string::npos) {
      parsed.values.emplace_back(name, arg.substr(equals + 1));
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value whatever it looks like, and the increment keeps
      // the loop from reading it again as a flag.
      parsed.values.emplace_back(name, args[++i]);
    } else {
      return "flag " + name + " needs a value";
    }
  }
  return std::nullopt;
}

// The last one given wins: "--settle 1 --settle 5" yields "5".
std::optional<std::string> valueOf(const ParsedArgs& parsed, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& [flag, given] : parsed.values) {
    if (flag == name) value = given;
  }
  return value;
}

// The passphrase from its file (one trailing line break dropped) or from the environment; never from argv.
std::optional<std::string> passphrase(const ParsedArgs& parsed, std::string& out, std::ostream& err) {
  // The file takes precedence over the environment variable. As in parseArgs, a returned text
  // means failure.
  if (const auto file = valueOf(parsed, "--passphrase-file")) {
    std::optional<std::string> text = readFile(*file, err);
    // readFile has already printed the reason; this text only marks the failure, and the callers
    // exit with 1 without showing it.
    if (!text) return std::string("unreadable");
    // The line feed has to go before the carriage return, so that "abc\r\n" becomes "abc". Only
    // one of each is removed, and other trailing white space stays part of the passphrase.
    if (text->ends_with("\n")) text->pop_back();
    if (text->ends_with("\r")) text->pop_back();
    out = *text;
    return std::nullopt;
  }
  // When the variable is not set either, out keeps the value the caller gave it.
  if (const char* value = std::getenv(std::string(kPassphraseVariable).c_str())) out = value;
  return std::nullopt;
}

// "3", "0.5": a number of seconds, at most a day.
std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars also reads "nan" and "inf". The negated comparison refuses NaN, for which every
  // ordering test is false, and the upper limit refuses infinity. The end check refuses trailing
  // text such as "3s".
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(seconds >= 0) ||
      seconds > 86400) {
    return std::nullopt;
  }
  // Fractions of a millisecond are cut off: "0.5" gives 500 ms and "0.0004" gives 0. The one-day
  // limit keeps the product well inside the integer's range.
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

struct HostPort {
  // Held without the brackets of an IPv6 address.
  std::string host;
  std::uint16_t port = 0;
};

// "HOST:PORT", with an IPv6 address in brackets.
std::optional<HostPort> parseHostPort(std::string_view text) {
  // The last colon separates the port, so "[::1]:9000" splits into "[::1]" and "9000", and the
  // brackets then come off the host.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  // Parsed into a wider type and checked before narrowing: 70000 is refused here, where a bare
  // cast to 16 bits would give 4464. An unsigned target also makes from_chars refuse a minus sign.
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535 ||
      host.empty()) {
    return std::nullopt;
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

// Checks the flags, reads the files, builds the server, then blocks in run() until it ends. Bad
// usage returns 2, other failures return 1, and help or an orderly end returns 0. The order of the
// later steps matters: signals are blocked before the server exists, state is loaded before
// listen(), and the last save follows the drain.
int serve(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ParsedArgs parsed;
  if (auto error = parseArgs(args,
                             {"--listen", "--cert", "--key", "--client-ca", "--passphrase-file", "--state",
                              "--settle", "--idle-timeout", "--max-connections"},
                             parsed)) {
    return usageError(err, *error);
  }
  if (parsed.help) {
    out << kUsage;
    return 0;
  }
  if (!parsed.words.empty()) return usageError(err, "unexpected argument " + parsed.words.front());

  vexa::sandbox::ServerOptions options;
  const std::string listen = valueOf(parsed, "--listen").value_or("127.0.0.1:8443");
  const std::optional<HostPort> address = parseHostPort(listen);
  if (!address) return usageError(err, "--listen wants HOST:PORT, not " + listen);
  options.host = address->host;
  options.port = address->port;
  options.tls = !parsed.plain;

  const auto cert = valueOf(parsed, "--cert");
  const auto key = valueOf(parsed, "--key");
  const auto clientCa = valueOf(parsed, "--client-ca");
  if (parsed.plain) {
    if (cert || key || clientCa) return usageError(err, "--plain takes no --cert, --key or --client-ca");
  } else {
    if (!cert || !key || !clientCa) {
      return usageError(err, "HTTPS needs --cert, --key and --client-ca (or --plain for HTTP)");
    }
    // Pairs a path with the option it fills. Both are references, so the loop below writes
    // straight into options.
    struct Source {
      const std::string& path;
      std::string& into;
    };
    for (const Source& source : {Source{*cert, options.certPem}, Source{*key, options.keyPem},
                                 Source{*clientCa, options.clientCaPem}}) {
      std::optional<std::string> text = readFile(source.path, err);
      // Status 1, not 2: the command line was well formed, and readFile has already told the user
      // which file failed.
      if (!text) return 1;
      source.into = std::move(*text);
    }
  }
  if (passphrase(parsed, options.credentialPassphrase, err)) return 1;

  // Lets one loop parse both durations, writing through the reference. A flag that was not given
  // leaves its default in place.
  struct Span {
    std::string_view flag;
    std::chrono::milliseconds& into;
  };
  std::chrono::milliseconds settle{std::chrono::seconds(3)};
  for (const Span& span : {Span{"--settle", settle}, Span{"--idle-timeout", options.idleLimit}}) {
    if (const auto given = valueOf(parsed, span.flag)) {
      const std::optional<std::chrono::milliseconds> value = parseSeconds(*given);
      // Zero is allowed for --settle, where it means at once, but not as an idle limit. The test
      // is on the rounded-down milliseconds, so an idle timeout of "0.0004" is refused too.
      if (!value || (span.flag == "--idle-timeout" && value->count() == 0)) {
        return usageError(err, std::string(span.flag) + " wants a number of seconds, not " + *given);
      }
      span.into = *value;
    }
  }
  options.settle = settle;
  if (const auto given = valueOf(parsed, "--max-connections")) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(given->data(), given->data() + given->size(), value);
    // Zero, a sign, trailing text and a number too large for unsigned all end up here.
    if (given->empty() || error != std::errc() || end != given->data() + given->size() || value == 0) {
      return usageError(err, "--max-connections wants a positive number, not " + *given);
    }
    options.maxConnections = value;
  }

  // Declared before the server, as are options and stateFile, because the callbacks below hold
  // them by reference and must not outlive them. The lock keeps lines logged from different
  // threads from mixing.
  std::mutex logMutex;
  options.log = [&](std::string_view line) {
    std::lock_guard lock(logMutex);
    err << line << "\n" << std::flush;
  };

  // The state file is read before anything listens; one that cannot be used stops the start untouched.
  const std::optional<std::string> stateFile = valueOf(parsed, "--state");
  std::optional<std::string> storedState;
  if (stateFile) {
    auto read = vexa::sandbox::readStateFile(*stateFile);
    if (auto* error = std::get_if<vexa::sandbox::StateFileError>(&read)) {
      err << "vexa-sandbox: " << error->text << "\n";
      return 1;
    }
    // An empty optional here means there is no stored state yet, which leads to the first write
    // further down.
    storedState = std::get<std::optional<std::string>>(read);
    // A failed write while serving is logged and does not stop the sandbox, unlike the first and
    // the last write, which make serve return 1.
    options.persist = [&](const std::string& state) {
      if (auto error = vexa::sandbox::writeStateFile(*stateFile, state)) options.log(error->text);
    };
  }

  // The signals are taken by one waiting thread; every thread made from here on inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // sigwait needs the signals blocked: left unblocked, SIGINT or SIGTERM would take its default
  // action and end the process without a drain or a last save.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE and does not kill the
  // process.
  signal(SIGPIPE, SIG_IGN);

  vexa::sandbox::Server server(options);
  // Loaded before listen(), so that no request can be answered from an empty state. A parse
  // failure returns before serve writes anything to the file.
  if (storedState) {
    if (auto error = server.loadState(*storedState)) {
      err << "vexa-sandbox: state file " << *stateFile << ": cannot be parsed: " << *error << "\n";
      return 1;
    }
  }
  // A first start writes the empty state at once, so that a state file that cannot be written shows now.
  if (stateFile && !storedState) {
    if (auto failure = vexa::sandbox::writeStateFile(*stateFile, server.saveState())) {
      err << "vexa-sandbox: " << failure->text << "\n";
      return 1;
    }
  }
  if (auto error = server.listen()) {
    err << "vexa-sandbox: " << *error << "\n";
    return 1;
  }
  // Printed only after listen() has succeeded, and flushed by std::endl, so a script can wait for
  // this line.
  out << "vexa-sandbox listening on " << server.baseUrl() << std::endl;

  std::atomic<bool> signalled = false;
  std::thread waiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    // Set before drain(), so that when the drain makes run() return, the main thread already sees
    // it and sends no second signal.
    signalled = true;
    server.drain();
  });
  const std::optional<std::string> error = server.run();
  // The signal is directed at the waiter thread and is blocked there, so it stays pending until
  // sigwait takes it, even if the thread has not got that far yet. Without it, join() would wait
  // for a signal from outside.
  if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);  // run() ended by itself: free the waiter
  // The waiter uses server and signals by reference, so it must end before either goes out of
  // scope. Destroying a thread that is still joinable would also terminate the process.
  waiter.join();
  if (error) {
    err << "vexa-sandbox: " << *error << "\n";
    return 1;
  }
  server.drain();  // when run() ended by itself
  // Saved after the drain so that the last changes are included. An error from run() has returned
  // above and does not reach this write.
  if (stateFile) {
    if (auto failure = vexa::sandbox::writeStateFile(*stateFile, server.saveState())) {
      err << "vexa-sandbox: " << failure->text << "\n";
      return 1;
    }
  }
  return 0;
}

// The listening address that fits an apiserver URL such as https://127.0.0.1:8443/ or http://[::1]:9000.
std::string listenAddressOf(const std::string& url) {
  std::string_view rest = url;
  const std::size_t scheme = rest.find("://");
  // Without a scheme nothing is parsed and the default address is suggested.
  if (scheme == std::string_view::npos) return "127.0.0.1:8443";
  const bool https = rest.substr(0, scheme) == "https";
  rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  // User information before the host is no part of a listening address.
  if (rest.find('@') != std::string_view::npos) rest.remove_prefix(rest.find('@') + 1);
  const bool bracketed = rest.starts_with("[");
  const std::size_t colon = rest.rfind(':');
  // A colon inside the brackets belongs to the IPv6 address. In "[::1]" the last colon is at 2 and
  // the bracket closes at 4, so no port is seen and an https URL gives "[::1]:443".
  if (colon != std::string_view::npos && (!bracketed || colon > rest.find(']'))) {
    if (parseHostPort(rest)) return std::string(rest);
  }
  return std::string(rest) + (https ? ":443" : ":80");
}

// Writes the files through writeSandboxFiles, then prints the serve command that fits the same
// settings. Exit statuses follow serve: 2 for bad usage, 1 for a failure.
int init(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ParsedArgs parsed;
  if (auto error = parseArgs(args, {"--url", "--namespace", "--passphrase-file"}, parsed)) {
    return usageError(err, *error);
  }
  if (parsed.help) {
    out << kUsage;
    return 0;
  }
  // parseArgs accepts --plain for either command, so it has to be refused here.
  if (parsed.plain) return usageError(err, "init takes no --plain");
  if (parsed.words.size() != 1) return usageError(err, "init needs exactly one directory");

  vexa::sandbox::InitSettings settings;
  // Flags that are not given leave the defaults of InitSettings untouched.
  if (auto url = valueOf(parsed, "--url")) settings.apiServerUrl = *url;
  if (auto ns = valueOf(parsed, "--namespace")) settings.namespaceName = *ns;
  if (passphrase(parsed, settings.credentialPassphrase, err)) return 1;

  const std::filesystem::path directory = parsed.words.front();
  if (auto error = vexa::sandbox::writeSandboxFiles(directory, settings)) {
    err << "vexa-sandbox: " << *error << "\n";
    return 1;
  }
  std::error_code ignored;
  // Only the printed text uses the absolute path, so that the command works from another
  // directory. The error_code overload reports a failure without throwing.
  const std::filesystem::path absolute = std::filesystem::absolute(directory, ignored).lexically_normal();
  out << "Wrote into " << absolute.string() << ":\n";
  // This list is only printed, so it has to be kept in step with what writeSandboxFiles creates
  // and with the help text.
  for (const char* name : {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem", "client.pem",
                           "client-key.pem", ".vexaconfig"}) {
    out << "  " << name << "\n";
  }
  out << "The server certificate is valid for localhost, 127.0.0.1 and ::1.\n"
      << "Start the sandbox with:\n"
      << "  vexa-sandbox --listen " << listenAddressOf(settings.apiServerUrl) << " --cert "
      << (absolute / "server.pem").string() << " --key " << (absolute / "server-key.pem").string()
      << " --client-ca " << (absolute / "ca.pem").string();
  // Follows the order in passphrase(): the file is named if one was given, otherwise a passphrase
  // that is not empty came from the environment. The passphrase itself is never printed.
  if (auto file = valueOf(parsed, "--passphrase-file")) {
    out << " --passphrase-file " << *file;
  } else if (!settings.credentialPassphrase.empty()) {
    out << "\n  (with " << kPassphraseVariable << " set as now)";
  }
  out << "\nand run vexactl in " << absolute.string() << ", where it reads .vexaconfig\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // "init" counts only as the first argument. Anywhere later it reaches serve as a plain word and
  // is refused as unexpected.
  if (!args.empty() && args.front() == "init") {
    return init(std::vector<std::string>(args.begin() + 1, args.end()), std::cout, std::cerr);
  }
  return serve(args, std::cout, std::cerr);
}
