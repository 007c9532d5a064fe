/*
 * Assembles the server and forwards the public methods to its parts. The listener gives a
 * connection to runSession() on the connection's own thread, and the session's requests pass
 * through the recorder, if recording is on, then the fault switches, the router and the engine.
 * State owns all of these and declares them in the order they depend on each other, options first.
 * listen(), start() and run() make the TLS context before they touch the listener; stopping ends
 * the listener before the engine.
 */
#include "sandbox/http/server.h"

#include <mutex>
#include <utility>
#include <variant>

#include "sandbox/http/access_log.h"
#include "sandbox/http/faults.h"
#include "sandbox/http/listener.h"
#include "sandbox/engine/memory_engine.h"
#include "sandbox/http/openssl_handles.h"
#include "sandbox/http/router.h"
#include "sandbox/http/session.h"
#include "sandbox/http/tls_context.h"

namespace vexa::sandbox {
namespace {

// Keeps every request that reaches the handler, for tests to look at.
class Recorder final : public Handler {
 public:
  explicit Recorder(Handler& inner) : inner_(inner) {}

  // Every exchange wraps one fresh exchange of the inner handler, so the inner handler's
  // per-request state stays separate.
  std::unique_ptr<Exchange> exchange() override {
    return std::make_unique<Recorded>(*this, inner_.exchange());
  }

  // Returns a copy made under the lock, since connection threads may append at the same time.
  std::vector<ReceivedRequest> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    received_.clear();
  }

 private:
  class Recorded final : public Exchange {
   public:
    Recorded(Recorder& recorder, std::unique_ptr<Exchange> inner)
        : recorder_(recorder), inner_(std::move(inner)) {}
    // Passed on without recording: a request is kept only once respond() is called.
    bool mayContinue() override { return inner_->mayContinue(); }
    Response respond(const ReceivedRequest& request) override {
      {
        // The request is kept before it is answered, so a client that has its answer finds the
        // request in received(). The lock ends with this block; held across the inner call, it
        // would make the connections wait for each other's engine work.
        std::lock_guard lock(recorder_.mutex_);
        recorder_.received_.push_back(request);
      }
      return inner_->respond(request);
    }

   private:
    Recorder& recorder_;
    std::unique_ptr<Exchange> inner_;
  };

  Handler& inner_;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> received_;
};

// An engine handed in is shared with the caller. Otherwise options.now is already filled here,
// because State runs withClock() before it calls this.
std::shared_ptr<Engine> engineOf(const ServerOptions& options) {
  if (options.engine) return options.engine;
  return std::make_shared<MemoryEngine>(
      MemoryEngineOptions{.credentialPassphrase = options.credentialPassphrase,
                          .now = options.now,
                          .credentialFault = options.credentialFault,
                          .settle = options.settle,
                          .persist = options.persist});
}

}  // namespace

// The rooms from the engine outwards; the listener is last, so that its threads end before anything they use.
struct Server::State {
  // Members are initialized in the order of their declaration, not of this list, so moving a
  // declaration can hand a part something not yet built. The lambda keeps this, which stays valid
  // because Server holds State through a unique_ptr and does not move it.
  explicit State(ServerOptions serverOptions)
      : options(withClock(std::move(serverOptions))),
        engine(engineOf(options)),
        // The access log has a line for every request; the router's own lines would repeat it.
        router(*engine, RouterOptions{.version = options.version, .log = {}}),
        faults(router),
        recorder(faults),
        accessLog(options.log, options.now),
        listener(ListenerOptions{.host = options.host,
                                 .port = options.port,
                                 .maxConnections = options.maxConnections,
                                 .drainLimit = options.drainLimit,
                                 .log = options.log},
                 [this](Connection& connection) {
                   // The context is read for each connection, as it is still null while State is
                   // being built; without options.tls it stays null.
                   runSession(connection, SessionSettings{.tls = ctx.get(),
                                                          .idleLimit = options.idleLimit,
                                                          .handler = handler(),
                                                          .accessLog = &accessLog,
                                                          .log = options.log});
                 }) {}

  // Fills in the system clock, so that the memory engine and the access log both get a clock that
  // can be called.
  static ServerOptions withClock(ServerOptions options) {
    if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
    return options;
  }

  // The TLS context is made before the first listen, so that certificates that do not fit show at once.
  std::optional<std::string> prepare() {
    std::lock_guard lock(mutex);
    // After listen(), a later run() comes through here again and keeps the first context, which
    // sessions may already be using through a raw pointer. On a stopped listener nothing is made,
    // and the listener's own call decides the result.
    if (!options.tls || ctx || listener.stopped()) return std::nullopt;
    auto made = makeServerContext(options.certPem, options.keyPem, options.clientCaPem);
    // ctx stays empty on failure, so a later call tries again.
    if (auto* error = std::get_if<std::string>(&made)) return *error;
    ctx = std::move(std::get<SslCtxPtr>(made));
    return std::nullopt;
  }

  // The faults are in the path either way; without recording only the recorder is bypassed.
  Handler* handler() { return options.recordRequests ? static_cast<Handler*>(&recorder) : &faults; }

  void stop(bool graceful) {
    // Joins the connection threads first, so no session is still inside an engine call when the
    // engine stops.
    listener.stop(graceful);
    // The destructor calls stop() even after an explicit stop() or drain(); the flag keeps the
    // engine from being stopped twice.
    std::call_once(engineStopped, [this] { engine->stop(); });
  }

  ServerOptions options;
  std::shared_ptr<Engine> engine;
  Router router;
  Faults faults;
  Recorder recorder;
  AccessLog accessLog;
  // Guards the making of ctx when two threads start the server at once.
  std::mutex mutex;
  SslCtxPtr ctx;  // set before the listener accepts, unchanged afterwards
  std::once_flag engineStopped;
  Listener listener;
};

Server::Server(ServerOptions options) : state_(std::make_unique<State>(std::move(options))) {}

// Defined here because destroying the unique_ptr needs the complete State. Requests under way are
// not waited for as in drain().
Server::~Server() { stop(); }

std::optional<std::string> Server::listen() {
  if (auto error = state_->prepare()) return error;
  return state_->listener.listen();
}

std::optional<std::string> Server::start() {
  if (auto error = state_->prepare()) return error;
  return state_->listener.start();
}

std::optional<std::string> Server::run() {
  if (auto error = state_->prepare()) return error;
  return state_->listener.run();
}

void Server::stop() { state_->stop(/*graceful=*/false); }

void Server::drain() { state_->stop(/*graceful=*/true); }

std::string Server::saveState() { return state_->engine->saveState(); }

std::optional<std::string> Server::loadState(std::string_view json) {
  return state_->engine->loadState(json);
}

std::uint16_t Server::port() const { return state_->listener.port(); }

std::string Server::baseUrl() const {
  const std::string& host = state_->options.host;
  const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(state_->options.tls ? "https" : "http") + "://" + shownHost + ":" +
         std::to_string(port());
}

void Server::dropNextConnections(int count) { state_->faults.dropNext(count); }

void Server::loseNextAnswers(int count) { state_->faults.loseNextAnswers(count); }

void Server::answerNextWithStatus(int count, int status, std::string body) {
  state_->faults.answerNextWithStatus(count, status, std::move(body));
}

void Server::answerNextWithRaw(int count, std::string bytes) {
  state_->faults.answerNextWithRaw(count, std::move(bytes));
}

void Server::stopListening() { state_->listener.stopListening(); }

// Does not go through prepare(), so it relies on the context made by an earlier listen(), start()
// or run().
std::optional<std::string> Server::startListening() { return state_->listener.startListening(); }

std::vector<ReceivedRequest> Server::received() const { return state_->recorder.received(); }

void Server::clearReceived() { state_->recorder.clear(); }

}  // namespace vexa::sandbox
