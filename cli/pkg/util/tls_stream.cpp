#include "cli/pkg/util/tls_stream.h"

#include <gnutls/x509.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <vector>

namespace vexa::util::detail {
namespace {

// Writes without SIGPIPE: a peer that went away is an error to report, not a reason to die. GnuTLS hands over
// all the records it has queued at once, so a whole handshake flight leaves in one system call.
ssize_t pushWithoutSignal(gnutls_transport_ptr_t transport, const giovec_t* parts, int count) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(static_cast<int>(reinterpret_cast<std::intptr_t>(transport)), &message, MSG_NOSIGNAL);
}

// Never below TLS 1.2, whatever the system policy allows; the policy may still raise the floor.
constexpr const char* kVersionFloor = "-VERS-TLS1.1:-VERS-TLS1.0:-VERS-SSL3.0";

std::string verificationText(gnutls_session_t session) {
  const unsigned status = gnutls_session_get_verify_cert_status(session);
  gnutls_datum_t printed{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &printed, 0) != GNUTLS_E_SUCCESS)
    return "certificate verification failed";
  std::string text(reinterpret_cast<const char*>(printed.data), printed.size);
  gnutls_free(printed.data);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Why a handshake failed for good.
std::string handshakeFailure(gnutls_session_t session, int result) {
  if (result == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) return "TLS handshake: " + verificationText(session);
  std::string reason = std::string("TLS handshake: ") + gnutls_strerror(result);
  if (result == GNUTLS_E_FATAL_ALERT_RECEIVED) {
    if (const char* alert = gnutls_alert_get_name(gnutls_alert_get(session)))
      reason += std::string(" ") + alert;
  }
  return reason;
}

// Server names go out for the server's choice of certificate; addresses are not names (RFC 6066). The chain
// must lead to the pool, the certificate must be valid for the name or address, and it must be meant for a
// TLS server: with one CA for both sides, a client's certificate must not pass as the apiserver's.
std::optional<std::string> configure(gnutls_session_t session, gnutls_certificate_credentials_t credentials,
                                     const Url& url, const std::string& host,
                                     std::array<gnutls_typed_vdata_st, 2>& expected) {
  const char* errorAt = nullptr;
  if (const int set = gnutls_set_default_priority_append(session, kVersionFloor, &errorAt, 0); set < 0)
    return std::string("TLS priorities: ") + gnutls_strerror(set);
  if (const int set = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials); set < 0)
    return std::string("TLS credentials: ") + gnutls_strerror(set);
  if (!url.hostIsAddress &&
      gnutls_server_name_set(session, GNUTLS_NAME_DNS, url.host.data(), url.host.size()) < 0)
    return "invalid server name \"" + url.host + "\"";
  // The session keeps pointers into `expected` and `host` (the library's manual: they must stay valid for the
  // session's life); both belong to the stream.
  expected = {};
  expected[0].type = GNUTLS_DT_DNS_HOSTNAME;
  expected[0].data = reinterpret_cast<unsigned char*>(const_cast<char*>(host.c_str()));
  expected[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
  expected[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
  gnutls_session_set_verify_cert2(session, expected.data(), static_cast<unsigned>(expected.size()), 0);
  return std::nullopt;
}

}  // namespace

std::variant<CredentialsPtr, std::string> makeCredentials(const tls::CertPool& certPool,
                                                          const tls::Certificate& cert) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) != GNUTLS_E_SUCCESS)
    return std::string("cannot create TLS credentials");
  CredentialsPtr credentials(raw);
  // The material was checked when it was loaded (the key belongs to the certificate); the library's own check
  // signs and verifies a test message, which costs more than the rest of the set-up.
  gnutls_certificate_set_flags(credentials.get(), GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
  std::vector<gnutls_x509_crt_t> pool;
  for (const auto& certificate : certPool.parsed) pool.push_back(certificate.get());
  if (!pool.empty() &&
      gnutls_certificate_set_x509_trust(credentials.get(), pool.data(), static_cast<int>(pool.size())) < 0)
    return std::string("cannot use the CA certificates");
  if (cert.key && !cert.chain.empty()) {
    std::vector<gnutls_x509_crt_t> chain;
    for (const auto& certificate : cert.chain) chain.push_back(certificate.get());
    if (gnutls_certificate_set_x509_key(credentials.get(), chain.data(), static_cast<int>(chain.size()),
                                        cert.key.get()) < 0)
      return std::string("cannot use the client certificate");
  }
  return credentials;
}

TlsStream::~TlsStream() {
  // A polite end when it costs no waiting; the answer is complete or given up on either way.
  if (session_) gnutls_bye(session_.get(), GNUTLS_SHUT_WR);
}

std::optional<std::string> TlsStream::handshake(gnutls_certificate_credentials_t credentials, const Url& url,
                                                bool& timedOut) {
  gnutls_session_t raw = nullptr;
  if (gnutls_init(&raw, GNUTLS_CLIENT) != GNUTLS_E_SUCCESS) return "cannot create a TLS session";
  session_.reset(raw);
  gnutls_session_t session = session_.get();
  verifiedHost_ = url.host;
  if (auto failed = configure(session, credentials, url, verifiedHost_, expected_)) return failed;
  gnutls_transport_set_int(session, socket_.get());
  gnutls_transport_set_vec_push_function(session, pushWithoutSignal);

  for (;;) {
    if (detail::expired(deadline_)) {
      timedOut = true;
      return std::string();
    }
    const int result = gnutls_handshake(session);
    if (result == GNUTLS_E_SUCCESS) return std::nullopt;
    if (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED) {
      const short events = gnutls_record_get_direction(session) == 1 ? POLLOUT : POLLIN;
      if (!waitFor(socket_.get(), events, deadline_)) {
        timedOut = true;
        return std::string();
      }
      continue;
    }
    if (!gnutls_error_is_fatal(result)) continue;  // a warning alert
    return handshakeFailure(session, result);
  }
}

// One call for the whole request: GnuTLS cuts it into as few records as the record size allows.
SocketStream::Sent TlsStream::sendSome(std::string_view bytes) {
  const ssize_t written = gnutls_record_send(session_.get(), bytes.data(), bytes.size());
  if (written > 0) return {static_cast<std::size_t>(written), false, {}};
  if (written == GNUTLS_E_AGAIN || written == GNUTLS_E_INTERRUPTED) return {0, true, {}};
  return {0, false, std::string("write: ") + gnutls_strerror(static_cast<int>(written))};
}

ReadOutcome TlsStream::read(char* buffer, std::size_t size) {
  for (;;) {
    if (detail::expired(deadline_)) return {ReadEnd::TimedOut, 0, {}};
    if (gnutls_record_check_pending(session_.get()) == 0 && !readReady()) return {ReadEnd::TimedOut, 0, {}};
    const ssize_t got = gnutls_record_recv(session_.get(), buffer, size);
    if (got > 0) return {ReadEnd::Data, static_cast<std::size_t>(got), {}};
    if (got == 0) return {ReadEnd::Closed, 0, {}};
    if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) {
      // Also after a message that ends in no data (a session ticket): a blocking socket simply reads on.
      if (deadline_ && !waitFor(socket_.get(), POLLIN, deadline_)) return {ReadEnd::TimedOut, 0, {}};
      continue;
    }
    // The connection ended without the TLS end marker: what came may be cut short.
    if (got == GNUTLS_E_PREMATURE_TERMINATION || got == GNUTLS_E_PULL_ERROR) return {ReadEnd::Cut, 0, {}};
    return {ReadEnd::Failed, 0, std::string("read: ") + gnutls_strerror(static_cast<int>(got))};
  }
}

}  // namespace vexa::util::detail
