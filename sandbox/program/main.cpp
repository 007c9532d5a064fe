// vexa-sandbox: serves the apiserver endpoints locally until SIGINT or SIGTERM, or writes a ready set of
// certificates and a client configuration with `init`.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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
#include <variant>
#include <vector>

#include "platform/command/flags.h"
#include "platform/system/environment.h"
#include "platform/system/files.h"
#include "sandbox/engine/local/local_engine.h"
#include "sandbox/http/server.h"
#include "sandbox/pg/cluster_layout.h"
#include "sandbox/program/certs.h"
#include "sandbox/program/state_file.h"

namespace {

constexpr std::string_view kUsage =
    "Usage:\n"
    "  vexa-sandbox [--listen HOST:PORT] [--cert FILE --key FILE --client-ca FILE] [--passphrase-file FILE]\n"
    "               [--state FILE] [--settle SECONDS] [--idle-timeout SECONDS] [--max-connections N]\n"
    "               [--engine memory|local] [--data-dir DIR] [--pg-bindir DIR] [--pg-user USER]\n"
    "               [--failover-after SECONDS] [--ports FIRST-LAST]\n"
    "  vexa-sandbox --plain [--listen HOST:PORT] [--passphrase-file FILE] [...]\n"
    "  vexa-sandbox init DIR [--url URL] [--namespace NS] [--passphrase-file FILE]\n"
    "\n"
    "Serves the VEXA Operator apiserver endpoints until SIGINT or SIGTERM, over HTTPS that asks every "
    "client\n"
    "for a certificate from the client CA, or over plain HTTP with --plain. Clusters and backups are kept "
    "in\n"
    "memory, and in the state file with --state; with --engine local they are real PostgreSQL clusters on "
    "this\n"
    "machine (a primary from initdb, streaming standbys from pg_basebackup, on 127.0.0.1 only), run as the\n"
    "postgres user when the sandbox runs as root. There backups (pg_basebackup or pg_dump) and restores, to "
    "a\n"
    "backup or a point in time, run on the real servers, and with HA mode a standby takes over when the\n"
    "primary stops answering.\n"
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
    "  --engine memory|local   what keeps the clusters: records in memory (the default) or real PostgreSQL\n"
    "                          servers on this machine; SIGTERM stops the servers, the next start adopts or\n"
    "                          starts them again\n"
    "  --data-dir DIR          the local engine's clusters (default: FILE.data beside the --state FILE, "
    "else\n"
    "                          $XDG_STATE_HOME/vexa-sandbox, or /var/lib/vexa-sandbox for root); as root,\n"
    "                          every directory above it must let other users through (each cluster's\n"
    "                          system user reaches its own directory)\n"
    "  --pg-bindir DIR         the PostgreSQL programs (default: pg_config --bindir, else the newest\n"
    "                          /usr/lib/postgresql/N/bin)\n"
    "  --pg-user USER          the servers' user when the sandbox runs as root (default postgres), for the\n"
    "                          clusters stored without a system user of their own: new ones get one each\n"
    "  --failover-after SECONDS  how long the primary of an HA cluster may stay silent before a standby\n"
    "                          takes over (default 2; a shorter time also fails over for a mere stall)\n"
    "  --ports FIRST-LAST      the ports the local engine's servers and query routers take on 127.0.0.1\n"
    "                          (default 54400-54999; give two sandboxes on one machine ranges of their own)\n"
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

// The flags of serving and of init, bound to their option variables by the command framework's parser. An
// empty value counts as not given.
struct ServeFlags {
  std::string listen;
  std::string cert;
  std::string key;
  std::string clientCa;
  std::string passphraseFile;
  std::string state;
  std::string settle;
  std::string idleTimeout;
  std::string maxConnections;
  std::string engine;
  std::string dataDir;
  std::string pgBindir;
  std::string pgUser;
  std::string failoverAfter;
  std::string ports;
  bool plain = false;
  bool help = false;
};

struct InitFlags {
  std::string url;
  std::string namespaceName;
  std::string passphraseFile;
  bool plain = false;  // refused with a word of its own
  bool help = false;
};

void addCommonFlags(vexa::command::FlagSet& flags, std::string& passphraseFile, bool& plain, bool& help) {
  flags.addString("passphrase-file", 0, &passphraseFile, "", "the credential passphrase");
  flags.addBool("plain", 0, &plain, false, "plain HTTP, no certificates");
  flags.addBool("help", 'h', &help, false, "this text");
}

// The words that are not flags, in order; the reason when a flag is unknown, lacks its value or would put the
// passphrase on the command line, where every user can see it.
std::variant<std::vector<std::string>, std::string> parseArgs(const vexa::command::FlagSet& flags,
                                                              const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
    if (arg == "--passphrase" || arg.starts_with("--passphrase=")) {
      return std::string(
                 "the passphrase is not taken on the command line, where every user can see it: use "
                 "--passphrase-file FILE or ") +
             std::string(kPassphraseVariable);
    }
  }
  vexa::command::ParseResult parsed = vexa::command::parseFlags(vexa::command::FlagView({&flags}), args);
  if (parsed.error) return *parsed.error;
  return std::move(parsed.arguments);
}

// The words that are not flags; or the exit status to end with at once: after the usage for --help, or after
// the reason for a wrong command line. `help` is the variable that --help sets while the flags are parsed.
std::variant<std::vector<std::string>, int> parseCommandLine(const vexa::command::FlagSet& flags,
                                                             const std::vector<std::string>& args,
                                                             const bool& help, std::ostream& out,
                                                             std::ostream& err) {
  auto parsed = parseArgs(flags, args);
  if (auto* error = std::get_if<std::string>(&parsed)) return usageError(err, *error);
  if (help) {
    out << kUsage;
    return 0;
  }
  return std::move(std::get<std::vector<std::string>>(parsed));
}

// The passphrase from its file (one trailing line break dropped) or from the environment; never from argv.
std::optional<std::string> passphrase(const std::string& file, std::string& out, std::ostream& err) {
  if (!file.empty()) {
    std::optional<std::string> text = readFile(file, err);
    if (!text) return std::string("unreadable");
    if (text->ends_with("\n")) text->pop_back();
    if (text->ends_with("\r")) text->pop_back();
    out = *text;
    return std::nullopt;
  }
  if (const char* value = std::getenv(std::string(kPassphraseVariable).c_str())) out = value;
  return std::nullopt;
}

// "3", "0.5": a number of seconds, at most a day.
// "54400-54999": both ends ports, the first not above the last.
std::optional<vexa::sandbox::PortRange> parsePortRange(const std::string& text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos) return std::nullopt;
  int ends[2] = {0, 0};
  const std::string parts[2] = {text.substr(0, dash), text.substr(dash + 1)};
  for (int i = 0; i < 2; ++i) {
    const char* first = parts[i].data();
    const char* last = first + parts[i].size();
    const auto [end, error] = std::from_chars(first, last, ends[i]);
    if (parts[i].empty() || error != std::errc() || end != last || ends[i] < 1 || ends[i] > 65535) {
      return std::nullopt;
    }
  }
  if (ends[0] > ends[1]) return std::nullopt;
  return vexa::sandbox::PortRange{ends[0], ends[1]};
}

std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(seconds >= 0) ||
      seconds > 86400) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// "HOST:PORT", with an IPv6 address in brackets.
std::optional<HostPort> parseHostPort(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535 ||
      host.empty()) {
    return std::nullopt;
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

// The TLS material, passphrase, time spans and connection cap the flags give, into `options`; a status to end
// with when they do not fit.
std::optional<int> readServerOptions(const ServeFlags& given, vexa::sandbox::ServerOptions& options,
                                     std::ostream& err) {
  if (given.plain) {
    if (!given.cert.empty() || !given.key.empty() || !given.clientCa.empty()) {
      return usageError(err, "--plain takes no --cert, --key or --client-ca");
    }
  } else {
    if (given.cert.empty() || given.key.empty() || given.clientCa.empty()) {
      return usageError(err, "HTTPS needs --cert, --key and --client-ca (or --plain for HTTP)");
    }
    struct Source {
      const std::string& path;
      std::string& into;
    };
    for (const Source& source : {Source{given.cert, options.certPem}, Source{given.key, options.keyPem},
                                 Source{given.clientCa, options.clientCaPem}}) {
      std::optional<std::string> text = readFile(source.path, err);
      if (!text) return 1;
      source.into = std::move(*text);
    }
  }
  if (passphrase(given.passphraseFile, options.credentialPassphrase, err)) return 1;

  struct Span {
    std::string_view flag;
    const std::string& text;
    std::chrono::milliseconds& into;
  };
  std::chrono::milliseconds settle{std::chrono::seconds(3)};
  for (const Span& span : {Span{"--settle", given.settle, settle},
                           Span{"--idle-timeout", given.idleTimeout, options.idleLimit}}) {
    if (!span.text.empty()) {
      const std::optional<std::chrono::milliseconds> value = parseSeconds(span.text);
      if (!value || (span.flag == "--idle-timeout" && value->count() == 0)) {
        return usageError(err, std::string(span.flag) + " wants a number of seconds, not " + span.text);
      }
      span.into = *value;
    }
  }
  options.settle = settle;
  if (const std::string& text = given.maxConnections; !text.empty()) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) {
      return usageError(err, "--max-connections wants a positive number, not " + text);
    }
    options.maxConnections = value;
  }
  return std::nullopt;
}

// The engine the flags ask for, in options.engine; a status to end with when they do not fit or it cannot be
// made.
std::optional<int> makeEngine(const ServeFlags& given, vexa::sandbox::ServerOptions& options,
                              std::ostream& err) {
  if (given.engine == "local") {
    if (!given.settle.empty()) {
      return usageError(err,
                        "--settle is for --engine memory: the local engine takes the time its servers take");
    }
    const auto environment = [](const char* name) {
      const char* value = std::getenv(name);
      return std::string(value ? value : "");
    };
    vexa::sandbox::LocalEngineSettings settings{
        .dataDir = !given.dataDir.empty()
                       ? given.dataDir
                       : vexa::sandbox::defaultDataDirectory(given.state, environment("XDG_STATE_HOME"),
                                                             environment("HOME"), ::geteuid() == 0),
        .pgBindir = given.pgBindir,
        .pgUser = given.pgUser.empty() ? std::string("postgres") : given.pgUser,
        .credentialPassphrase = options.credentialPassphrase,
        .ports = {},
        .persist = options.persist,
        .log = options.log,
        .failoverAfter = std::chrono::seconds(2)};
    if (!given.failoverAfter.empty()) {
      // "2" or "2s"; a primary is given at least a tenth of a second.
      std::string text = given.failoverAfter;
      if (text.ends_with('s')) text.pop_back();
      const std::optional<std::chrono::milliseconds> value = parseSeconds(text);
      if (!value || *value < std::chrono::milliseconds(100)) {
        return usageError(
            err, "--failover-after wants a number of seconds of at least 0.1, not " + given.failoverAfter);
      }
      settings.failoverAfter = *value;
    }
    if (!given.ports.empty()) {
      const auto range = parsePortRange(given.ports);
      if (!range)
        return usageError(err,
                          "--ports wants FIRST-LAST, two ports from 1 to 65535 in order, not " + given.ports);
      settings.ports = *range;
    }
    auto made = vexa::sandbox::LocalEngine::make(std::move(settings));
    if (auto* reason = std::get_if<std::string>(&made)) {
      err << "vexa-sandbox: local engine: " << *reason << "\n";
      return 1;
    }
    options.engine = std::shared_ptr<vexa::sandbox::Engine>(
        std::move(std::get<std::unique_ptr<vexa::sandbox::LocalEngine>>(made)));
  } else if (given.engine != "memory") {
    return usageError(err, "--engine wants memory or local, not " + given.engine);
  } else if (!given.dataDir.empty() || !given.pgBindir.empty() || !given.pgUser.empty() ||
             !given.failoverAfter.empty() || !given.ports.empty()) {
    return usageError(
        err, "--data-dir, --pg-bindir, --pg-user, --failover-after and --ports are for --engine local");
  }
  return std::nullopt;
}

int serve(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  ServeFlags given;
  vexa::command::FlagSet flags;
  flags.addString("listen", 0, &given.listen, "127.0.0.1:8443", "address to listen on");
  flags.addString("cert", 0, &given.cert, "", "the server's certificate chain (PEM)");
  flags.addString("key", 0, &given.key, "", "the server's private key (PEM)");
  flags.addString("client-ca", 0, &given.clientCa, "", "the CA certificates of the clients (PEM)");
  flags.addString("state", 0, &given.state, "", "the state file");
  flags.addString("settle", 0, &given.settle, "", "how long a change takes");
  flags.addString("idle-timeout", 0, &given.idleTimeout, "", "how long a connection may idle");
  flags.addString("max-connections", 0, &given.maxConnections, "", "connections served at once");
  flags.addString("engine", 0, &given.engine, "memory", "what keeps the clusters: memory or local");
  flags.addString("data-dir", 0, &given.dataDir, "", "where the local engine keeps its clusters");
  flags.addString("pg-bindir", 0, &given.pgBindir, "", "the PostgreSQL programs of the local engine");
  flags.addString("pg-user", 0, &given.pgUser, "", "the database servers' user when run as root");
  flags.addString("failover-after", 0, &given.failoverAfter, "", "how long a primary may be silent");
  flags.addString("ports", 0, &given.ports, "", "the ports of the local engine's servers");
  addCommonFlags(flags, given.passphraseFile, given.plain, given.help);
  auto parsed = parseCommandLine(flags, args, given.help, out, err);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& words = std::get<std::vector<std::string>>(parsed);
  if (!words.empty()) return usageError(err, "unexpected argument " + words.front());

  vexa::sandbox::ServerOptions options;
  const std::optional<HostPort> address = parseHostPort(given.listen);
  if (!address) return usageError(err, "--listen wants HOST:PORT, not " + given.listen);
  options.host = address->host;
  options.port = address->port;
  options.tls = !given.plain;

  if (const std::optional<int> failed = readServerOptions(given, options, err)) return *failed;

  std::mutex logMutex;
  options.log = [&](std::string_view line) {
    std::lock_guard lock(logMutex);
    err << line << "\n" << std::flush;
  };

  // The state file is read before anything listens; one that cannot be used stops the start untouched.
  const std::optional<std::string> stateFile =
      given.state.empty() ? std::nullopt : std::optional<std::string>(given.state);
  std::optional<std::string> storedState;
  if (stateFile) {
    auto read = vexa::sandbox::readStateFile(*stateFile);
    if (auto* error = std::get_if<vexa::sandbox::StateFileError>(&read)) {
      err << "vexa-sandbox: " << error->text << "\n";
      return 1;
    }
    storedState = std::get<std::optional<std::string>>(read);
    options.persist = [&](const std::string& state) -> std::optional<std::string> {
      auto error = vexa::sandbox::writeStateFile(*stateFile, state);
      if (!error) return std::nullopt;
      options.log(error->text);
      return error->text;
    };
  }

  if (const std::optional<int> failed = makeEngine(given, options, err)) return *failed;

  // The signals are taken by one waiting thread; every thread made from here on inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vexa::sandbox::Server server(options);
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
  out << "vexa-sandbox listening on " << server.baseUrl() << std::endl;

  std::atomic<bool> signalled = false;
  std::thread waiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    signalled = true;
    server.drain();
  });
  const std::optional<std::string> error = server.run();
  if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);  // run() ended by itself: free the waiter
  waiter.join();
  if (error) {
    err << "vexa-sandbox: " << *error << "\n";
    return 1;
  }
  server.drain();  // when run() ended by itself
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
  if (scheme == std::string_view::npos) return "127.0.0.1:8443";
  const bool https = rest.substr(0, scheme) == "https";
  rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  if (rest.find('@') != std::string_view::npos) rest.remove_prefix(rest.find('@') + 1);
  const bool bracketed = rest.starts_with("[");
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && (!bracketed || colon > rest.find(']'))) {
    if (parseHostPort(rest)) return std::string(rest);
  }
  return std::string(rest) + (https ? ":443" : ":80");
}

int init(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  InitFlags given;
  vexa::command::FlagSet flags;
  flags.addString("url", 0, &given.url, "", "the apiserver URL written into .vexaconfig");
  flags.addString("namespace", 0, &given.namespaceName, "", "the namespace written into .vexaconfig");
  addCommonFlags(flags, given.passphraseFile, given.plain, given.help);
  auto parsed = parseCommandLine(flags, args, given.help, out, err);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  if (given.plain) return usageError(err, "init takes no --plain");
  const auto& words = std::get<std::vector<std::string>>(parsed);
  if (words.size() != 1) return usageError(err, "init needs exactly one directory");

  vexa::sandbox::InitSettings settings;
  if (!given.url.empty()) settings.apiServerUrl = given.url;
  if (!given.namespaceName.empty()) settings.namespaceName = given.namespaceName;
  if (passphrase(given.passphraseFile, settings.credentialPassphrase, err)) return 1;

  const std::filesystem::path directory = words.front();
  if (auto error = vexa::sandbox::writeSandboxFiles(directory, settings)) {
    err << "vexa-sandbox: " << *error << "\n";
    return 1;
  }
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(directory, ignored).lexically_normal();
  out << "Wrote into " << absolute.string() << ":\n";
  for (const char* name : {"ca.pem", "ca-key.pem", "server.pem", "server-key.pem", "client.pem",
                           "client-key.pem", ".vexaconfig"}) {
    out << "  " << name << "\n";
  }
  out << "The server certificate is valid for localhost, 127.0.0.1 and ::1.\n"
      << "Start the sandbox with:\n"
      << "  vexa-sandbox --listen " << listenAddressOf(settings.apiServerUrl) << " --cert "
      << (absolute / "server.pem").string() << " --key " << (absolute / "server-key.pem").string()
      << " --client-ca " << (absolute / "ca.pem").string();
  if (!given.passphraseFile.empty()) {
    out << " --passphrase-file " << given.passphraseFile;
  } else if (!settings.credentialPassphrase.empty()) {
    out << "\n  (with " << kPassphraseVariable << " set as now)";
  }
  out << "\nand run vexactl in " << absolute.string() << ", where it reads .vexaconfig\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Each connection is served on a thread of its own that mostly waits on its socket. The allocator's default
  // of eight arenas per core lets a burst of clients leave memory in each of them for good; two arenas cost
  // no measurable contention here and keep an idle sandbox at its size after a burst.
  ::mallopt(M_ARENA_MAX, 2);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args.front() == "init") {
    return init(std::vector<std::string>(args.begin() + 1, args.end()), std::cout, std::cerr);
  }
  return serve(args, std::cout, std::cerr);
}
