/*
 * Turns a method, a path and a body into an engine call, and what comes back into JSON with a
 * status. handle() looks the path up in a fixed table whose entries point at version() or at
 * post() instantiated for one message type and one engine operation. These fill an Outcome, from
 * which handle() then writes the log line. RouterExchange leads requests from the Handler
 * interface into handle(). The router itself changes no member while serving, so concurrent
 * requests meet only in the engine and the log sink.
 */
#include "sandbox/http/router.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "platform/codec/json.h"
#include "platform/text/quote.h"

namespace vexa::sandbox {

// What the request log says about one request.
struct Router::Outcome {
  std::string subject;  // "db1 in vexa"
  // Set when handle() is to write no line of its own.
  bool quiet = false;
  msgs::Status status;
};

namespace {

// Each round takes one decoded character off the front, so the first bytes that do not decode end
// the loop; an empty text is valid.
bool validUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto decoded = text::decodeUtf8(bytes);
    if (!decoded) return false;
    bytes.remove_prefix(decoded->length);
  }
  return true;
}

// The JSON reader turns bytes that are not UTF-8 into U+FFFD, which would make "a\xff" and "a\xfe" one
// cluster; a name that came out with one is checked against the bytes that were sent.
bool nameNotUtf8(std::string_view body, std::string_view name, std::string_view namespaceName) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // A client may also send a real U+FFFD, as the bytes EF BF BD. The name then contains one
  // although nothing was replaced, and it passes because the body is valid.
  const bool replaced = name.find(kReplacement) != std::string_view::npos ||
                        namespaceName.find(kReplacement) != std::string_view::npos;
  // The whole body is checked, not just the name, so a broken byte in another field also refuses a
  // name with a real U+FFFD.
  return replaced && !validUtf8(body);
}

// For refusals made before a message type is known, hence a bare Status where post() wraps its
// errors in a ClusterResponse.
ApiAnswer errorAnswer(int status, std::string message) {
  return {status, codec::writeJson(msgs::Status{.Code = "error", .Msg = std::move(message)}), {}, {}};
}

class RouterExchange final : public Exchange {
 public:
  explicit RouterExchange(Router& router) : router_(router) {}

  Response respond(const ReceivedRequest& request) override {
    // The headers are left out: nothing in the routing depends on them.
    ApiAnswer answer = router_.handle(request.method, request.target, request.body);
    // The text reads "200", or "200 (not stored: ...)" when the answer carries a note.
    std::string outcome = std::to_string(answer.status);
    if (!answer.note.empty()) outcome += " (" + answer.note + ")";
    return {.delivery = Response::Delivery::Answer,
            .status = answer.status,
            .body = std::move(answer.body),
            .outcome = std::move(outcome),
            .cluster = std::move(answer.cluster)};
  }

 private:
  Router& router_;
};

}  // namespace

Router::Router(Engine& engine, RouterOptions options) : engine_(engine), options_(std::move(options)) {}

std::unique_ptr<Exchange> Router::exchange() { return std::make_unique<RouterExchange>(*this); }

// Decodes the body into the request and answers with what the engine makes of it; a body that does not fit
// the request is the client's fault, so 400 with the decoder's text.
template <class Request, msgs::ClusterResponse (Engine::*operation)(const Request&)>
ApiAnswer Router::post(std::string_view body, Outcome& outcome) {
  Request request;
  if (auto error = codec::readJson(body, request)) {
    outcome.status = {.Code = "error", .Msg = *error};
    return {400, codec::writeJson(msgs::ClusterResponse{.Status = outcome.status}), {}, {}};
  }
  // Where the name sits is settled at compile time for each message type. The spelled-out return
  // type keeps the pair a pair of references into request, so the strings are not copied.
  const auto& [name, namespaceName] = [&]() -> std::pair<const std::string&, const std::string&> {
    if constexpr (requires { request.RequestHeader; }) {
      return {request.RequestHeader.Name, request.RequestHeader.Namespace};
    } else {
      return {request.Name, request.Namespace};
    }
  }();
  // Answered with 200 and an error code in the body, unlike the 400 above, and before the engine
  // sees the request.
  if (nameNotUtf8(body, name, namespaceName)) {
    outcome.status = {.Code = "error", .Msg = "the cluster name or namespace is not valid UTF-8"};
    return {200, codec::writeJson(msgs::ClusterResponse{.Status = outcome.status}), {}, {}};
  }
  outcome.subject = name + " in " + namespaceName;
  // The test is at compile time, so other message types need no SuppressLogs field.
  if constexpr (std::is_same_v<Request, msgs::ShowClusterRequest>) outcome.quiet = request.SuppressLogs;
  const msgs::ClusterResponse response = (engine_.*operation)(request);
  outcome.status = response.Status;
  ApiAnswer answer{200, codec::writeJson(response), outcome.subject, {}};
  // If the message is the prefix followed by "disk full", the note becomes "not stored: disk
  // full"; the body keeps the engine's text unchanged.
  if (response.Status.Code != "ok" && response.Status.Msg.starts_with(kNotStoredPrefix)) {
    answer.note = "not stored: " + response.Status.Msg.substr(kNotStoredPrefix.size());
  }
  return answer;
}

ApiAnswer Router::version(std::string_view, Outcome& outcome) {
  log("GET /version");
  outcome.quiet = true;  // said already
  return {200,
          codec::writeJson(msgs::VersionResponse{.Version = options_.version, .Status = {.Code = "ok"}}),
          {},
          {}};
}

ApiAnswer Router::handle(std::string_view method, std::string_view target, std::string_view body) {
  struct Route {
    std::string_view path;
    std::string_view method;
    ApiAnswer (Router::*serve)(std::string_view body, Outcome& outcome);
  };
  // The array size must follow the entries: one too many leaves an entry with an empty path and a
  // null function pointer.
  static constexpr std::array<Route, 8> kRoutes{{
      {"/clusters/create", "POST", &Router::post<msgs::CreateClusterRequest, &Engine::create>},
      {"/clusters/show", "POST", &Router::post<msgs::ShowClusterRequest, &Engine::show>},
      {"/clusters/scale", "POST", &Router::post<msgs::ScaleClusterRequest, &Engine::scale>},
      {"/clusters/delete", "POST", &Router::post<msgs::DeleteClusterRequest, &Engine::remove>},
      {"/clusters/backup", "POST", &Router::post<msgs::BackupClusterRequest, &Engine::backup>},
      {"/clusters/restore", "POST", &Router::post<msgs::RestoreClusterRequest, &Engine::restore>},
      {"/backups/show", "POST", &Router::post<msgs::RequestHeader, &Engine::showBackups>},
      {"/version", "GET", &Router::version},
  }};
  // The target is compared whole, query included, so "/version?x=1" gets a 404. The search stops
  // at the first entry with the path, so a second entry for the same path with another method
  // would not be reached.
  const auto route =
      std::find_if(kRoutes.begin(), kRoutes.end(), [&](const Route& r) { return r.path == target; });
  if (route == kRoutes.end()) {
    log(std::string(method) + " " + std::string(target) + ": no such endpoint");
    return errorAnswer(404, "no endpoint " + std::string(target));
  }
  if (route->method != method) {
    log(std::string(method) + " " + std::string(target) + ": method not allowed");
    return errorAnswer(405, "method " + std::string(method) + " is not allowed for " + std::string(target) +
                                ", only " + std::string(route->method));
  }

  Outcome outcome;
  ApiAnswer answer = (this->*route->serve)(body, outcome);
  if (!outcome.quiet) {
    // A served request reads "POST /clusters/show db1 in vexa: ok"; one refused with 400 has no
    // subject yet and reads "POST /clusters/show: status 400: " with the decoder's text.
    std::string line = std::string(method) + " " + std::string(target);
    if (answer.status != 200) {
      line += ": status " + std::to_string(answer.status) + ": " + outcome.status.Msg;
    } else {
      line += " " + outcome.subject + ": " + outcome.status.Code;
      if (!outcome.status.Msg.empty()) line += ": " + outcome.status.Msg;
    }
    log(line);
  }
  return answer;
}

void Router::log(std::string_view line) const {
  if (options_.log) options_.log(line);
}

}  // namespace vexa::sandbox
