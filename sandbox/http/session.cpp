/*
 * Runs one accepted connection from its first byte to its end. runSession prepares the channel
 * and, where TLS is configured, the handshake; serveRequests then loops over reading a request,
 * having an exchange respond and writing the result. No error is returned to the caller: a failure
 * just ends the session, at most leaving a log line or an error answer.
 */
#include "sandbox/http/session.h"

#include <optional>
#include <string>
#include <variant>

#include "apiserver/pkg/msgs/msgs.h"
#include "platform/codec/json.h"
#include "sandbox/http/channel.h"
#include "sandbox/http/http_answer.h"
#include "sandbox/http/openssl_handles.h"
#include "sandbox/http/request_reader.h"
#include "sandbox/http/tls_context.h"

namespace vexa::sandbox {
namespace {

void serveRequests(Connection& connection, Channel& channel, SSL* ssl, const SessionSettings& settings) {
  const std::string subject = ssl ? clientSubjectOf(ssl) : std::string();
  RequestReader reader(channel);
  while (connection.awaitNext()) {
    // Reset by the second callback when a request begins, so idle time between requests is not
    // logged as part of it.
    auto began = std::chrono::steady_clock::now();
    // Needed before reading: the reader asks this exchange whether "100 Continue" may go out, and
    // the same exchange later responds.
    const std::unique_ptr<Exchange> exchange = settings.handler->exchange();
    auto next = reader.next([&] { return exchange->mayContinue(); },
                            [&] {
                              began = std::chrono::steady_clock::now();
                              return connection.beginRequest();
                            });
    if (auto* failure = std::get_if<ReadFailure>(&next)) {
      // Status 0 ends the session with neither an answer nor an access log entry.
      if (failure->status != 0) {
        const std::string body = codec::writeJson(msgs::Status{.Code = "error", .Msg = failure->reason});
        channel.writeAll(httpAnswer(failure->status, body, /*close=*/true));
        settings.accessLog->write(subject, "", "",
                                  std::to_string(failure->status) + " (" + failure->reason + ")", began, "");
        // The client may still be sending, as after a 413 for Content-Length 16777217. Closing
        // with unread input could reset the connection and lose the answer.
        channel.lingeringClose();
      }
      return;
    }
    ParsedRequest& parsed = std::get<ParsedRequest>(next);
    parsed.request.clientSubject = subject;
    const ReceivedRequest& request = parsed.request;
    // While the server shuts down, each answer is the connection's last.
    const bool keepAlive = parsed.keepAlive && !connection.draining();
    const Response response = exchange->respond(request);
    const auto logged = [&] {
      settings.accessLog->write(subject, request.method, request.target, response.outcome, began,
                                response.cluster);
    };
    switch (response.delivery) {
      case Response::Delivery::Nothing:
        // No close_notify either: to the client the connection just ends.
        logged();
        return;
      case Response::Delivery::Raw:
        channel.writeAll(response.body);
        channel.finish();
        logged();
        return;
      case Response::Delivery::Answer: {
        // A failed write is still logged before the session ends.
        const bool sent = channel.writeAll(httpAnswer(response.status, response.body, !keepAlive));
        logged();
        if (!sent) return;
        break;
      }
    }
    // The same value chose the Connection header, so header and close agree even if draining has
    // started since.
    if (!keepAlive) {
      channel.finish();
      return;
    }
  }
}

}  // namespace

void runSession(Connection& connection, const SessionSettings& settings) {
  // The handshake and the first request share one deadline from accept: a client that drips its hello or its
  // request a byte at a time is closed as one that sends nothing.
  Channel channel(connection.fd(), connection.accepted() + settings.idleLimit, settings.idleLimit);
  // Stays null for plain HTTP, which leaves the client subject empty.
  SslPtr ssl;
  if (settings.tls) {
    ssl.reset(SSL_new(settings.tls));
    if (!ssl) {
      if (settings.log) settings.log("TLS handshake refused: " + opensslReason());
      return;
    }
    if (auto refused = channel.handshake(ssl.get())) {
      if (settings.log) settings.log("TLS handshake refused: " + *refused);
      return;
    }
  }
  serveRequests(connection, channel, ssl.get(), settings);
}

}  // namespace vexa::sandbox
