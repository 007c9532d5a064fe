#pragma once

// The listener: binds, accepts and gives each connection a thread of its own, up to a cap (further clients
// wait in the listen queue), and a back-off when accepting fails. Stopping ends every connection; draining
// lets the requests under way be answered first, for a bounded time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sandbox/http/handler.h"

namespace vexa::sandbox {

struct ListenerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: an ephemeral port
  // Connections served at once.
  std::size_t maxConnections = 64;
  // How long a draining stop waits for the requests under way before it closes their connections.
  std::chrono::milliseconds drainLimit{std::chrono::seconds(10)};
  LogSink log{};  // failures to accept
};

class Listener;

// One accepted connection as its session sees it. The session marks where each request begins, so that
// draining can tell a connection in the middle of a request from an idle one.
class Connection {
 public:
  int fd() const { return fd_; }
  // When the connection was accepted: its time limits count from here.
  std::chrono::steady_clock::time_point accepted() const { return accepted_; }
  // Between requests: false when the server drains and the connection is to end.
  bool awaitNext();
  // The first bytes of a request are in: false when the server drains and the request is not to be served.
  bool beginRequest();
  // Whether the server drains, so that the answer under way is the connection's last.
  bool draining() const;

 private:
  friend class Listener;
  Listener* listener_ = nullptr;
  int fd_ = -1;  // closed by its own thread, under the listener's mutex; -1 afterwards
  std::chrono::steady_clock::time_point accepted_{};
  bool done_ = false;
  bool busy_ = false;  // between the first bytes of a request and its answer
  std::thread thread_;
};

class Listener {
 public:
  // serve runs on the connection's own thread; the listener closes the socket when it returns.
  Listener(ListenerOptions options, std::function<void(Connection&)> serve);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds and listens without accepting yet; start() and run() do it themselves when it was not done.
  // Returns the error text on failure.
  std::optional<std::string> listen();
  // Accepts on a background thread.
  std::optional<std::string> start();
  // Accepts on the calling thread until stop().
  std::optional<std::string> run();
  // Stops accepting and joins every thread. Graceful: connections in the middle of a request answer it and
  // close by themselves, within the drain limit, the others are closed at once. A stopped listener does not
  // start again.
  void stop(bool graceful);
  bool stopped() const;

  // Closes the listening socket (connections are refused) until startListening() opens it again on the same
  // port.
  void stopListening();
  std::optional<std::string> startListening();

  std::uint16_t port() const;

 private:
  friend class Connection;
  std::optional<std::string> listenLocked();
  void acceptLoop();
  void serveConnection(Connection* connection);
  std::size_t activeConnections();
  void reapLocked();
  void releaseIdleMemory();
  void wake() const;
  void log(const std::string& line) const;

  ListenerOptions options_;
  std::function<void(Connection&)> serve_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;  // once bound, every later bind takes the same port
  bool closeListenerRequested_ = false;
  bool draining_ = false;  // no new requests: those under way are answered, then their connections close
  bool acceptFailing_ = false;
  bool backingOff_ = false;
  bool releaseDue_ = false;  // connections were served since the memory was last given back
  bool serving_ = false;  // an accept loop runs and owns the listening socket's closing
  bool stopping_ = false;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  std::thread acceptThread_;
  std::list<Connection> connections_;  // a list: each thread holds a pointer to its element

  std::mutex stopMutex_;  // a second stop() waits for the first to finish
  bool stopped_ = false;
};

}  // namespace vexa::sandbox
