#pragma once

// What a session hands a request to and what it gets back: the seam between carrying bytes (listener,
// session) and deciding answers (router, faults).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace vexa::sandbox {

// A log line without its line break.
using LogSink = std::function<void(std::string_view line)>;

// One request as the sandbox received it.
struct ReceivedRequest {
  std::string method;
  std::string target;                          // the request target as sent, e.g. "//clusters/show"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string clientSubject;  // the client certificate's subject, empty without one
};

// What the session sends for one request.
struct Response {
  enum class Delivery {
    Answer,   // an HTTP answer with this status and JSON body; the connection may serve further requests
    Nothing,  // no answer at all: the connection ends without a word
    Raw,      // exactly the bytes in body, then the connection ends
  };
  Delivery delivery = Delivery::Answer;
  int status = 200;
  std::string body{};
  std::string outcome{};  // what the access log says of it: "200", "dropped", "500 (answer lost)"
  std::string cluster{};  // "db1 in vexa" when the request named a cluster, for the access log
};

// One request's passage through a handler. A client that sends "Expect: 100-continue" waits for the interim
// answer before its body; mayContinue is asked (at most once, before respond) whether to give it.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual bool mayContinue() { return true; }
  virtual Response respond(const ReceivedRequest& request) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // A new exchange for each request; thread-safe.
  virtual std::unique_ptr<Exchange> exchange() = 0;
};

}  // namespace vexa::sandbox
