/*
 * Runs a real server on a loopback port picked by the kernel and gives the tests a fixture that
 * calls the real client against it. A test builds a Peer from options, calls the client with its
 * url(), then reads back what the server received. The serving thread stores that under a mutex
 * before it writes any answer, so a caller holding an answer sees the complete request. Destroying
 * the Peer writes to a pipe that wakes the thread, which is also what releases a connection left
 * hanging. Server and client certificates come from one shared test CA.
 */
#pragma once

// Small peers of our own (OpenSSL, like the sandbox) for the HTTPS client's tests: they answer with exact
// bytes, end the connection in a chosen way, or never answer.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli/pkg/util/httpclient.h"
#include "sandbox/http/openssl_handles.h"
#include "sandbox/program/certs.h"
#include "testing/platform/system/fake_environment.h"

namespace vexa::util::testpeer {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Created on first use and then shared by the whole process: pools, server and client certificates
// must all come from this same CA, or each handshake would fail.
inline const sandbox::Issued& testCa() {
  static const sandbox::Issued ca = sandbox::makeCa("client test CA");
  return ca;
}

// Names every host the tests normally call, so a default peer isn't refused for its name.
inline const sandbox::Issued& localServer() {
  static const sandbox::Issued server = sandbox::issueServer(testCa(), {"localhost"}, {"127.0.0.1", "::1"});
  return server;
}

// CloseNotify sends the TLS closing alert before the socket closes, Abrupt closes without it, and
// Hang keeps the connection open until the Peer is destroyed. Without TLS there is no alert, so
// the first two are alike.
enum class End { CloseNotify, Abrupt, Hang };

// Tests fill this with designated initializers, which must follow the order of declaration;
// reordering the fields breaks them.
struct PeerOptions {
  std::string address = "127.0.0.1";
  bool tls = true;
  sandbox::Issued server = localServer();
  int maxVersion = 0;  // e.g. TLS1_1_VERSION: offer nothing newer
  std::string answer{};
  End end = End::CloseNotify;
  std::string repeat{};  // sent again and again after the answer, for as long as the client reads
};

// Serves one connection at a time: reads a request (header and declared body), writes the answer bytes and
// ends as told. Nothing of HTTP beyond that.
class Peer {
 public:
  // By the time this returns the socket is listening and the port is known, so url() can be used
  // at once; a connection made before the thread accepts waits in the backlog.
  explicit Peer(PeerOptions options) : options_(std::move(options)) {
    const bool v6 = options_.address.find(':') != std::string::npos;
    listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Large enough for either family, and zeroed, so the port is 0 and the kernel picks a free
    // one.
    sockaddr_storage address{};
    socklen_t size = 0;
    if (v6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
      in6.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, options_.address.c_str(), &in6.sin6_addr);
      size = sizeof in6;
    } else {
      auto& in4 = reinterpret_cast<sockaddr_in&>(address);
      in4.sin_family = AF_INET;
      ::inet_pton(AF_INET, options_.address.c_str(), &in4.sin_addr);
      size = sizeof in4;
    }
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(listenFd_, 8), 0);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                     : reinterpret_cast<sockaddr_in&>(address).sin_port);
    EXPECT_EQ(::pipe(stopPipe_), 0);
    if (options_.tls) context_ = makeContext();
    // Started last, because serve() uses the listening socket, the pipe and the TLS context right
    // away.
    thread_ = std::thread([this] { serve(); });
  }
  // The byte is never read, so each later poll still sees it. It doesn't wake a handler blocked in
  // a read or write; that one ends when the client closes its side. The descriptors are closed
  // only after the join, while no thread uses them.
  ~Peer() {
    [[maybe_unused]] const ssize_t written = ::write(stopPipe_[1], "x", 1);
    thread_.join();
    for (const int fd : {listenFd_, stopPipe_[0], stopPipe_[1]}) ::close(fd);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string url(const std::string& host) const {
    return std::string(options_.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port_);
  }
  std::string url() const {
    return url(options_.address.find(':') != std::string::npos ? "[" + options_.address + "]"
                                                               : options_.address);
  }
  std::uint16_t port() const { return port_; }
  std::string request() const {
    const std::lock_guard lock(mutex_);
    return request_;
  }
  // How many TLS records after the handshake carried the request.
  int requestRecords() const {
    const std::lock_guard lock(mutex_);
    return requestRecords_;
  }

 private:
  // The context takes its own references to certificate and key, so the local handles may go. No
  // verify mode is set, so the client isn't asked for its certificate.
  sandbox::SslCtxPtr makeContext() {
    sandbox::SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
    sandbox::BioPtr certBio(BIO_new_mem_buf(options_.server.certPem.data(), -1));
    sandbox::X509Ptr certificate(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    sandbox::BioPtr keyBio(BIO_new_mem_buf(options_.server.keyPem.data(), -1));
    sandbox::PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(SSL_CTX_use_certificate(context.get(), certificate.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(context.get(), key.get()), 1);
    if (options_.maxVersion != 0) {
      // Old protocol versions need the lowest security level to be offered at all.
      SSL_CTX_set_security_level(context.get(), 0);
      SSL_CTX_set_cipher_list(context.get(), "DEFAULT@SECLEVEL=0");
      // Minimum and maximum are the same, so exactly this one version is offered.
      SSL_CTX_set_min_proto_version(context.get(), options_.maxVersion);
      SSL_CTX_set_max_proto_version(context.get(), options_.maxVersion);
    }
    return context;
  }

  // Blocks until fd or the stop pipe is readable, and reports true only for the pipe. When both
  // are ready, stopping wins.
  bool stopRequested(int fd) const {
    pollfd entries[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    ::poll(entries, 2, -1);
    return (entries[1].revents & POLLIN) != 0;
  }

  void serve() {
    while (!stopRequested(listenFd_)) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }

  void handle(int fd) {
    sandbox::SslPtr ssl;
    if (options_.tls) {
      ssl.reset(SSL_new(context_.get()));
      SSL_set_fd(ssl.get(), fd);
      // The callback only adds, so the count starts anew with each connection.
      records_ = 0;
      SSL_set_msg_callback(ssl.get(), countRecord);
      SSL_set_msg_callback_arg(ssl.get(), &records_);
      // A failed handshake leaves the stored request as it was. OpenSSL's error queue belongs to
      // the thread, so it is emptied before the next connection.
      if (SSL_accept(ssl.get()) != 1) {
        ERR_clear_error();
        return;
      }
    }
    const auto receive = [&](char* buffer, int size) {
      return ssl ? SSL_read(ssl.get(), buffer, size) : static_cast<int>(::recv(fd, buffer, size, 0));
    };
    std::string received;
    // Unknown until the header is complete; until then the loop reads on whatever the size.
    std::size_t wanted = std::string::npos;
    char buffer[4096];
    while (received.size() < wanted) {
      const int got = receive(buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
      const std::size_t headerEnd = received.find("\r\n\r\n");
      if (wanted == std::string::npos && headerEnd != std::string::npos) {
        const std::size_t length = received.find("Content-Length: ");
        // 16 is the length of "Content-Length: ". With the header's end found at 100 and a length
        // of 2, 100 + 4 + 2 = 106 bytes are wanted. A missing field is found at npos, which isn't
        // below headerEnd, and counts as no body.
        wanted = headerEnd + 4 + (length < headerEnd ? std::stoul(received.substr(length + 16)) : 0);
      }
    }
    {
      const std::lock_guard lock(mutex_);
      request_ = received;
      requestRecords_ = records_;
    }
    std::string_view answer = options_.answer;
    while (!answer.empty()) {
      const int sent = ssl ? SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()))
                           : static_cast<int>(::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL));
      if (sent <= 0) break;
      answer.remove_prefix(static_cast<std::size_t>(sent));
    }
    // Only a failed write ends this loop, so the client has to close the connection first.
    while (!options_.repeat.empty()) {
      const int sent =
          ssl ? SSL_write(ssl.get(), options_.repeat.data(), static_cast<int>(options_.repeat.size()))
              : static_cast<int>(::send(fd, options_.repeat.data(), options_.repeat.size(), MSG_NOSIGNAL));
      if (sent <= 0) break;
    }
    if (options_.end == End::Hang) {
      // Passing the pipe itself as fd leaves the stop byte as the only thing to wait for.
      stopRequested(stopPipe_[0]);
      return;
    }
    if (ssl && options_.end == End::CloseNotify) SSL_shutdown(ssl.get());
    ERR_clear_error();
  }

  // Counts the records that arrive once the handshake is over (each record header is reported once).
  static void countRecord(int writing, int, int contentType, const void*, std::size_t, SSL* ssl,
                          void* count) {
    // SSL3_RT_HEADER is reported once per record; the other two conditions leave out what the peer
    // sends and the handshake's own records.
    if (writing == 0 && contentType == SSL3_RT_HEADER && SSL_is_init_finished(ssl))
      ++*static_cast<int*>(count);
  }

  PeerOptions options_;
  // Touched by the serving thread alone; tests read the copy in requestRecords_, taken under the
  // mutex once the request is complete.
  int records_ = 0;
  int requestRecords_ = 0;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  sandbox::SslCtxPtr context_;
  mutable std::mutex mutex_;
  std::string request_;
  std::thread thread_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  static tls::Certificate clientCertificate() {
    static const sandbox::Issued client = sandbox::issueClient(testCa(), "vexactl");
    return std::get<tls::Certificate>(tls::x509KeyPair(client.certPem, client.keyPem));
  }
  // Makes a new client for each call, so no connection or state carries over between calls.
  HttpResult get(const std::string& url, const tls::CertPool& pool,
                 std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    return GetHttpClient(pool, clientCertificate(), logger_, limit)
        ->send("GET", url, {"Content-Type: application/json"}, std::nullopt);
  }
  HttpResult get(const std::string& url, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    return get(url, tls::certPoolFromPem(testCa().certPem), limit);
  }

  std::ostringstream err_;
  system::FakeClock clock_;
  // Declared after the stream and the clock it is given, since members are constructed in this
  // order.
  log::Logger logger_{err_, clock_, [] { return false; }};
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

}  // namespace vexa::util::testpeer
