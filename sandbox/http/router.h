#pragma once

// The sandbox's endpoints: method and path to the engine's operations. The router decodes each request body
// into its message, hands it to the engine and encodes the engine's response; no sockets here, so every
// endpoint can be driven directly in tests.

#include <memory>
#include <string>
#include <string_view>

#include "generated/version.h"
#include "sandbox/engine/engine.h"
#include "sandbox/http/handler.h"

namespace vexa::sandbox {

struct ApiAnswer {
  int status = 200;
  std::string body;
  std::string cluster;  // "db1 in vexa" when the request named a cluster, for the access log
  std::string note;     // what the access log adds to the status: "not stored: ..." for a refused change
};

struct RouterOptions {
  std::string version = kVersion;  // what GET /version answers
  LogSink log{};                  // a line per request saying what came of it; none when empty
};

class Router final : public Handler {
 public:
  explicit Router(Engine& engine, RouterOptions options = {});

  // Thread-safe. The target must match an endpoint exactly as sent: "//clusters/show" is not
  // "/clusters/show".
  ApiAnswer handle(std::string_view method, std::string_view target, std::string_view body);

  std::unique_ptr<Exchange> exchange() override;

 private:
  struct Outcome;
  template <class Request, msgs::ClusterResponse (Engine::*operation)(const Request&)>
  ApiAnswer post(std::string_view body, Outcome& outcome);
  ApiAnswer version(std::string_view body, Outcome& outcome);
  void log(std::string_view line) const;

  Engine& engine_;
  RouterOptions options_;
};

}  // namespace vexa::sandbox
