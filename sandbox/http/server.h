#pragma once

// vexa-sandbox: a local apiserver that speaks the VEXA Operator contract over HTTPS with client-certificate
// verification (or plain HTTP), keeps clusters and backups in an engine (in memory unless another is given),
// logs one access line per request, and has switches for faults so tests can reach every error path over a
// real socket. The server puts the rooms together: listener, sessions, fault switches, router and engine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/engine/engine.h"
#include "sandbox/http/handler.h"
#include "generated/version.h"
#include "sandbox/program/seal.h"

namespace vexa::sandbox {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port
  bool tls = true;
  std::string certPem{};  // the server's certificate (chain) and key
  std::string keyPem{};
  std::string clientCaPem{};           // clients must present a certificate from one of these CAs
  std::string credentialPassphrase{};  // seals monitoring credentials
  std::string version = kVersion;      // what GET /version answers
  CredentialFault credentialFault{};   // sends broken monitoring credentials, for tests of the client
  // The sandbox's own log: one access line per request, refused handshakes, failures to accept; one line at
  // a time without its line break.
  std::function<void(std::string_view line)> log{};
  // How long cluster changes take (see MemoryEngineOptions::settle), by this clock; the system clock when
  // empty. The clock also stamps the access log.
  std::optional<std::chrono::milliseconds> settle{};
  std::function<std::chrono::system_clock::time_point()> now{};
  // Receives the whole store as JSON after every change.
  PersistState persist{};
  // A connection that has not finished its handshake and first request within this time from its accept, or
  // a later request within this time from the answer before, is closed; an answer has as long to be taken.
  std::chrono::milliseconds idleLimit{std::chrono::seconds(30)};
  // Connections served at once; further clients wait in the listen queue until one ends.
  std::size_t maxConnections = 64;
  // How long drain() waits for the requests under way before it closes their connections.
  std::chrono::milliseconds drainLimit{std::chrono::seconds(10)};
  // What keeps the clusters; when empty, a memory engine made from the passphrase, credential fault, settle
  // time, clock and persist hook above. The server stops it when it stops.
  std::shared_ptr<Engine> engine{};
  // Keeps every request that reaches the handler for received(); for tests only, as it grows without end.
  bool recordRequests = false;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens without serving yet, so that port() is known before run(). start() and run() do it
  // themselves when it was not done. Returns the error text on failure.
  std::optional<std::string> listen();
  // Binds, listens and serves on a background thread. Returns the error text on failure.
  std::optional<std::string> start();
  // Serves on the calling thread until stop() (for the program).
  std::optional<std::string> run();
  // Stops accepting, closes every connection (also idle keep-alive ones) and joins all threads. A stopped
  // server does not start again.
  void stop();
  // Stops accepting, answers the requests under way (each as its connection's last), closes idle connections
  // and joins all threads.
  void drain();

  // The store as JSON, and a store read back from such a text (the error when it does not fit).
  std::string saveState();
  std::optional<std::string> loadState(std::string_view json);

  std::uint16_t port() const;
  std::string baseUrl() const;  // "https://127.0.0.1:PORT"

  // Fault switches. Each counts down per request and then returns to normal service; setting one replaces its
  // earlier count. When several are armed, a drop comes first, then a lost answer, then raw bytes, then a
  // status (of three digits).
  void dropNextConnections(int count);  // read the request, then close without any answer
  void loseNextAnswers(int count);      // carry the request out, then close without any answer
  void answerNextWithStatus(int count, int status, std::string body = {});  // that status and body
  void answerNextWithRaw(int count,
                         std::string bytes);  // exactly these bytes (status line included), then close
  // Closes the listening socket (connections are refused) until startListening() opens it again on the same
  // port.
  void stopListening();
  std::optional<std::string> startListening();

  // The requests kept since the start or the last clearReceived(); always empty without recordRequests.
  std::vector<ReceivedRequest> received() const;
  void clearReceived();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vexa::sandbox
