/* The floor for bench/compare: the least a client on GnuTLS alone must do for the same mutual-TLS GET of
 * /version (resolve, connect with TCP_NODELAY, handshake with chain, host and key-purpose verification,
 * request, read to the end). Usage:
 * gnutls_floor HOST PORT CA.pem CLIENT.pem CLIENT-KEY.pem */
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s HOST PORT CA CERT KEY\n", argv[0]);
    return 2;
  }
  const char* host = argv[1];
  struct addrinfo hints = {0}, *found = NULL;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host, argv[2], &hints, &found) != 0) return 1;
  int fd = -1;
  for (struct addrinfo* a = found; a != NULL; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    const int on = 1;
    if (fd >= 0 && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
        connect(fd, a->ai_addr, a->ai_addrlen) == 0)
      break;
    if (fd >= 0) close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) return 1;

  gnutls_certificate_credentials_t credentials;
  gnutls_certificate_allocate_credentials(&credentials);
  if (gnutls_certificate_set_x509_trust_file(credentials, argv[3], GNUTLS_X509_FMT_PEM) <= 0 ||
      gnutls_certificate_set_x509_key_file(credentials, argv[4], argv[5], GNUTLS_X509_FMT_PEM) < 0)
    return 1;
  gnutls_session_t session;
  gnutls_init(&session, GNUTLS_CLIENT);
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  gnutls_typed_vdata_st expected[2] = {
      {GNUTLS_DT_DNS_HOSTNAME, (unsigned char*)host, 0},
      {GNUTLS_DT_KEY_PURPOSE_OID, (unsigned char*)GNUTLS_KP_TLS_WWW_SERVER, 0},
  };
  gnutls_session_set_verify_cert2(session, expected, 2, 0);
  gnutls_transport_set_int(session, fd);
  int result;
  do {
    result = gnutls_handshake(session);
  } while (result < 0 && !gnutls_error_is_fatal(result));
  if (result < 0) {
    fprintf(stderr, "handshake: %s\n", gnutls_strerror(result));
    return 1;
  }
  /* It reads to the end of the connection, so it asks a server that would keep it open to close it. */
  char request[512];
  const int length = snprintf(
      request, sizeof request,
      "GET /version HTTP/1.1\r\nHost: %s:%s\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n", host, argv[2]);
  if (gnutls_record_send(session, request, (size_t)length) != length) return 1;
  char buffer[16384];
  ssize_t got;
  for (;;) {
    got = gnutls_record_recv(session, buffer, sizeof buffer);
    if (got > 0) {
      fwrite(buffer, 1, (size_t)got, stdout);
    } else if (got != GNUTLS_E_AGAIN && got != GNUTLS_E_INTERRUPTED) {
      break; /* the end, orderly or not: the answer is what arrived */
    }
  }
  gnutls_bye(session, GNUTLS_SHUT_WR);
  close(fd);
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(credentials);
  return 0;
}
