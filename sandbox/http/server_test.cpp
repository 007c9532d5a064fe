#include "sandbox/http/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "sandbox/program/certs.h"
#include "sandbox/http/openssl_handles.h"

namespace vexa::sandbox {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The certificates of one test run: a CA with a server and a client certificate, and a client certificate
// from a CA that the server does not know. Key generation is slow enough to do once.
struct Pki {
  Issued ca = makeCa("sandbox test CA");
  Issued server = issueServer(ca, {"localhost"}, {"127.0.0.1"});
  Issued client = issueClient(ca, "vexactl");
  Issued strangerCa = makeCa("stranger CA");
  Issued stranger = issueClient(strangerCa, "stranger");
};

const Pki& pki() {
  static const Pki instance;
  return instance;
}

// A write to a connection that the server has closed raises SIGPIPE, which would end the test program. For
// the span of one client call the signal is blocked, and one raised meanwhile is taken back, so the write
// just fails.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeBlocked() {
    if (!wasPending_) {
      const timespec noWait{};
      sigtimedwait(&pipe_, nullptr, &noWait);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool wasPending_ = false;
};

bool quietFor(int fd, std::chrono::milliseconds span);

// Just enough of a client to talk to the sandbox byte by byte: connect, handshake (trusting the test CA and
// presenting the given certificate), send, read.
class TestClient {
 public:
  // Plain TCP when tls is false.
  TestClient(std::uint16_t port, bool tls, const Issued* certificate = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      connectError_ = errno;
      return;
    }
    if (!tls) return;
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    BioPtr caBio(BIO_new_mem_buf(pki().ca.certPem.data(), -1));
    X509Ptr ca(PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), ca.get());
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (certificate) {
      BioPtr certBio(BIO_new_mem_buf(certificate->certPem.data(), -1));
      X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
      BioPtr keyBio(BIO_new_mem_buf(certificate->keyPem.data(), -1));
      PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
      SSL_CTX_use_certificate(ctx_.get(), cert.get());
      SSL_CTX_use_PrivateKey(ctx_.get(), key.get());
    }
    ssl_.reset(SSL_new(ctx_.get()));
    const SigpipeBlocked quiet;
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), "127.0.0.1");
    SSL_set_fd(ssl_.get(), fd_);
    handshake_ = SSL_connect(ssl_.get()) == 1;
    ERR_clear_error();
  }

  ~TestClient() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  int connectError() const { return connectError_; }
  bool quietFor(std::chrono::milliseconds span) const {
    return pending_.empty() && vexa::sandbox::quietFor(fd_, span);
  }

  // The TLS record that sending the bytes would put on the wire, for a test to send as it likes.
  std::string sealed(std::string_view bytes) {
    BIO* socket = SSL_get_wbio(ssl_.get());
    BIO_up_ref(socket);
    SSL_set0_wbio(ssl_.get(), BIO_new(BIO_s_mem()));
    std::size_t written = 0;
    SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written);
    char* data = nullptr;
    const long size = BIO_get_mem_data(SSL_get_wbio(ssl_.get()), &data);
    std::string record(data, static_cast<std::size_t>(size));
    SSL_set0_wbio(ssl_.get(), socket);
    return record;
  }
  bool sendRaw(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Half-closes: the server reads the end of the stream, the answer can still come back.
  void finishSending() { ::shutdown(fd_, SHUT_WR); }
  // TLS 1.3 finishes the client's side before the server has judged the client's certificate, so a refused
  // client may still see its handshake succeed; what it never sees is an answer.
  bool handshakeSucceeded() const { return handshake_; }

  bool send(std::string_view bytes) {
    const SigpipeBlocked quiet;
    if (ssl_) {
      std::size_t written = 0;
      const bool ok = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) == 1;
      ERR_clear_error();
      return ok;
    }
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Everything until the server closes the connection.
  std::string readAll() {
    std::string all = std::move(pending_);
    pending_.clear();
    while (fill(all)) {
    }
    return all;
  }

  // One response, as far as its Content-Length says; what follows stays for the next call.
  std::string readResponse() {
    std::string data = std::move(pending_);
    pending_.clear();
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(data)) return data;
    }
    std::size_t length = 0;
    const std::size_t field = data.find("Content-Length: ");
    if (field != std::string::npos && field < headEnd) length = std::stoul(data.substr(field + 16));
    const std::size_t total = headEnd + 4 + length;
    while (data.size() < total) {
      if (!fill(data)) return data;
    }
    pending_ = data.substr(total);
    return data.substr(0, total);
  }

  std::string exchange(std::string_view request) {
    send(request);
    return readResponse();
  }

 private:
  bool fill(std::string& data) {
    const SigpipeBlocked quiet;
    char chunk[4096];
    if (ssl_) {
      std::size_t got = 0;
      const bool ok = SSL_read_ex(ssl_.get(), chunk, sizeof chunk, &got) == 1;
      ERR_clear_error();
      if (!ok) return false;
      data.append(chunk, got);
      return true;
    }
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    data.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  int connectError_ = 0;
  bool handshake_ = false;
  SslCtxPtr ctx_;
  SslPtr ssl_;
  std::string pending_;
};

constexpr std::string_view kVersionRequest = "GET /version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view kVersionAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n"
    R"({"Version":"1.0.2","Code":"ok","Msg":""})";

std::string post(std::string_view target, std::string_view body, std::string_view extraHeaders = "") {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + std::string(extraHeaders) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

ServerOptions tlsOptions(std::string certPem, std::string keyPem, std::string clientCaPem) {
  ServerOptions options;
  options.certPem = std::move(certPem);
  options.keyPem = std::move(keyPem);
  options.clientCaPem = std::move(clientCaPem);
  options.recordRequests = true;
  return options;
}

ServerOptions plainOptions(std::string host, std::uint16_t port) {
  ServerOptions options;
  options.host = std::move(host);
  options.port = port;
  options.tls = false;
  options.recordRequests = true;
  return options;
}

class SandboxServerTest : public ::testing::Test {
 protected:
  void start(bool tls = true) {
    tls_ = tls;
    server_ =
        std::make_unique<Server>(tls ? tlsOptions(pki().server.certPem, pki().server.keyPem, pki().ca.certPem)
                                     : plainOptions("127.0.0.1", 0));
    ASSERT_EQ(server_->start(), std::nullopt);
  }

  TestClient client(const Issued* certificate = &pki().client) {
    return TestClient(server_->port(), tls_, certificate);
  }

  bool tls_ = true;
  std::unique_ptr<Server> server_;
};

TEST_F(SandboxServerTest, AnswersAndRecordsAClientWithACertificate) {
  start();
  EXPECT_EQ(server_->baseUrl(), "https://127.0.0.1:" + std::to_string(server_->port()));
  const std::string body =
      R"({"Name":"db1","Namespace":"vexa","Spec":{"database":{"image":"vexa/server","imageTag":"10.10"}}})";
  TestClient c = client();
  ASSERT_TRUE(c.handshakeSucceeded());
  const std::string answer = c.exchange(post("/clusters/create", body));
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "));
  EXPECT_THAT(answer, HasSubstr(R"("Code":"ok")"));
  EXPECT_THAT(c.exchange(post("//clusters/show", "{}")), StartsWith("HTTP/1.1 404 Not Found\r\n"));

  const std::vector<ReceivedRequest> received = server_->received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].target, "/clusters/create");
  EXPECT_EQ(received[0].body, body);
  EXPECT_EQ(received[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(received[0].headers.at("content-length"), std::to_string(body.size()));
  EXPECT_EQ(received[0].clientSubject, "/CN=vexactl");
  EXPECT_EQ(received[1].target, "//clusters/show");
  server_->clearReceived();
  EXPECT_THAT(server_->received(), IsEmpty());
}

TEST_F(SandboxServerTest, RefusesClientsWithoutACertificateFromTheClientCa) {
  start();
  const Issued* refused[] = {nullptr, &pki().stranger};
  for (const Issued* certificate : refused) {
    SCOPED_TRACE(certificate ? "stranger's certificate" : "no certificate");
    TestClient c = client(certificate);
    c.send(kVersionRequest);
    EXPECT_EQ(c.readAll(), "");
  }
  EXPECT_THAT(server_->received(), IsEmpty());
  EXPECT_EQ(client().exchange(kVersionRequest), kVersionAnswer);
}

TEST_F(SandboxServerTest, KeepsTheConnectionForFurtherRequests) {
  start();
  TestClient c = client();
  EXPECT_EQ(c.exchange(kVersionRequest), kVersionAnswer);
  EXPECT_EQ(c.exchange(kVersionRequest), kVersionAnswer);
  // Pipelined: both requests in one write, both answered in order.
  c.send(std::string(kVersionRequest) + post("/version", ""));
  EXPECT_EQ(c.readResponse(), kVersionAnswer);
  EXPECT_THAT(c.readResponse(), StartsWith("HTTP/1.1 405 Method Not Allowed\r\n"));
  // "Connection: close" is answered, then the connection ends.
  c.send("GET /version HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(c.readAll(), HasSubstr("\r\nConnection: close\r\n\r\n{\"Version\""));
  EXPECT_EQ(server_->received().size(), 5u);
}

TEST_F(SandboxServerTest, DroppedRequestsGetNoAnswerAtAll) {
  start();
  server_->dropNextConnections(2);
  for (int i = 0; i < 2; ++i) {
    TestClient c = client();
    c.send(post("/clusters/delete", R"({"Name":"db1"})"));
    EXPECT_EQ(c.readAll(), "");
  }
  // Not even the interim answer goes to a client that waits for it before sending its body.
  server_->dropNextConnections(1);
  TestClient waiting = client();
  const std::string body = R"({"Name":"db2"})";
  const std::string withExpect = post("/clusters/delete", body, "Expect: 100-continue\r\n");
  waiting.send(withExpect.substr(0, withExpect.size() - body.size()));
  waiting.send(body);  // as the client does when no interim answer came
  EXPECT_EQ(waiting.readAll(), "");

  EXPECT_EQ(client().exchange(kVersionRequest), kVersionAnswer);
  // The dropped requests were read whole and recorded.
  const std::vector<ReceivedRequest> received = server_->received();
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[1].body, R"({"Name":"db1"})");
  EXPECT_EQ(received[2].body, body);
}

TEST_F(SandboxServerTest, AnswersTheNextRequestsWithAGivenStatus) {
  start();
  server_->answerNextWithStatus(2, 500, R"({"Code":"error","Msg":"boom"})");
  TestClient c = client();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(
        c.exchange(kVersionRequest),
        "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: 29\r\n\r\n"
        R"({"Code":"error","Msg":"boom"})");
  }
  server_->answerNextWithStatus(1, 204);
  EXPECT_EQ(c.exchange(kVersionRequest),
            "HTTP/1.1 204 No Content\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(c.exchange(kVersionRequest), kVersionAnswer);
}

TEST_F(SandboxServerTest, WritesRawBytesAndCloses) {
  start();
  const std::string cut =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"Res";
  server_->answerNextWithRaw(1, cut);
  TestClient c = client();
  c.send(kVersionRequest);
  EXPECT_EQ(c.readAll(), cut);
  EXPECT_EQ(client().exchange(kVersionRequest), kVersionAnswer);
}

TEST_F(SandboxServerTest, StopsAndStartsListeningOnTheSamePort) {
  start();
  const std::uint16_t port = server_->port();
  TestClient held = client();  // an open connection outlives the listening socket
  server_->stopListening();
  EXPECT_EQ(client().connectError(), ECONNREFUSED);
  EXPECT_EQ(held.exchange(kVersionRequest), kVersionAnswer);
  ASSERT_EQ(server_->startListening(), std::nullopt);
  EXPECT_EQ(server_->port(), port);
  EXPECT_EQ(client().exchange(kVersionRequest), kVersionAnswer);
}

TEST_F(SandboxServerTest, ServesPlainHttpWithoutCertificates) {
  start(/*tls=*/false);
  EXPECT_EQ(server_->baseUrl(), "http://127.0.0.1:" + std::to_string(server_->port()));
  EXPECT_EQ(client(nullptr).exchange(kVersionRequest), kVersionAnswer);
  ASSERT_EQ(server_->received().size(), 1u);
  EXPECT_EQ(server_->received()[0].clientSubject, "");
}

TEST_F(SandboxServerTest, AnswersMalformedRequestsAndClosesTheConnection) {
  start(/*tls=*/false);
  struct Case {
    const char* label;
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"no version", "GET /version\r\n\r\n", 400},
      {"other version", "GET /version HTTP/2.0\r\n\r\n", 505},
      {"header without colon", "GET /version HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"space before colon", "GET /version HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"folded header", "GET /version HTTP/1.1\r\nHost: x\r\n  folded\r\n\r\n", 400},
      {"control character", std::string("GET /version HTTP/1.1\r\nHost: a\x01\r\n\r\n"), 400},
      {"bad length", "POST /clusters/show HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"two lengths", "POST /clusters/show HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"chunked", "POST /clusters/show HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       411},
      {"body too large", "POST /clusters/show HTTP/1.1\r\nContent-Length: 16777217\r\n\r\n", 413},
      {"length overflows", "POST /clusters/show HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       413},
      {"header too large", "GET /version HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       431},
      {"cut off head", "GET /version HTTP/1.1\r\nHost: x", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TestClient connection = client(nullptr);
    connection.send(c.bytes);
    connection.finishSending();
    EXPECT_THAT(connection.readAll(), StartsWith("HTTP/1.1 " + std::to_string(c.status) + " "));
  }
  EXPECT_THAT(server_->received(), IsEmpty());
  EXPECT_EQ(client(nullptr).exchange(kVersionRequest), kVersionAnswer);
}

TEST_F(SandboxServerTest, ReadsRequestsInPiecesAndAnswersAnExpectation) {
  start(/*tls=*/false);
  const std::string request = post("/clusters/show", R"({"Name":"db1","Namespace":"vexa"})");
  TestClient c = client(nullptr);
  for (char byte : request) c.send(std::string_view(&byte, 1));
  EXPECT_THAT(c.readResponse(), HasSubstr("cluster db1 not found in namespace vexa"));

  // A client that waits for "100 Continue" before it sends the body gets it.
  const std::string body = R"({"Name":"db1","Namespace":"vexa"})";
  const std::string withExpect = post("/clusters/delete", body, "Expect: 100-continue\r\n");
  c.send(withExpect.substr(0, withExpect.size() - body.size()));
  EXPECT_EQ(c.readResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send(body);
  EXPECT_THAT(c.readResponse(), HasSubstr("nothing to delete"));
  EXPECT_EQ(server_->received().back().body, body);
}

TEST_F(SandboxServerTest, StopClosesHeldConnectionsAndReturns) {
  start();
  TestClient idle = client();  // keep-alive connection after one answer
  EXPECT_EQ(idle.exchange(kVersionRequest), kVersionAnswer);
  TestClient silent(server_->port(), /*tls=*/false);  // connected, never says a word
  TestClient partial = client();
  partial.send("POST /clusters/show HTTP/1.1\r\nContent-Length: 10\r\n\r\n{");
  server_->stop();
  EXPECT_EQ(idle.readAll(), "");
  EXPECT_EQ(partial.readAll(), "");
  EXPECT_EQ(client().connectError(), ECONNREFUSED);
  server_->stop();  // a second stop is harmless
}

TEST_F(SandboxServerTest, RunServesOnTheCallingThreadUntilStopped) {
  server_ = std::make_unique<Server>(tlsOptions(pki().server.certPem, pki().server.keyPem, pki().ca.certPem));
  ASSERT_EQ(server_->listen(), std::nullopt);
  std::optional<std::string> result = "not returned";
  std::thread serving([&] { result = server_->run(); });
  EXPECT_EQ(client().exchange(kVersionRequest), kVersionAnswer);
  EXPECT_EQ(server_->start(), "the server is already serving");
  server_->stop();
  serving.join();
  EXPECT_EQ(result, std::nullopt);
}

// Is nothing to read on the socket for this long? (The connection is neither answered nor closed.)
bool quietFor(int fd, std::chrono::milliseconds span) {
  pollfd readable{fd, POLLIN, 0};
  return ::poll(&readable, 1, static_cast<int>(span.count())) == 0;
}

std::chrono::microseconds cpuTimeUsed() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

TEST(SandboxServerLimits, IdleConnectionsAreClosedAfterTheLimit) {
  ServerOptions options = plainOptions("127.0.0.1", 0);
  options.idleLimit = std::chrono::milliseconds(300);
  Server server(options);
  ASSERT_EQ(server.start(), std::nullopt);
  TestClient silent(server.port(), /*tls=*/false);
  TestClient slow(server.port(), /*tls=*/false);
  slow.send("GET /version HTTP/1.1\r\nHost: x");  // and never the rest
  TestClient busy(server.port(), /*tls=*/false);
  // Each request has the whole limit: steady requests keep a connection.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(busy.exchange(kVersionRequest), kVersionAnswer);
  }
  // Closed by the server (readable at its end), not left hanging.
  for (TestClient* client : {&silent, &slow}) {
    ASSERT_FALSE(client->quietFor(std::chrono::seconds(5)));
    EXPECT_EQ(client->readAll(), "");
  }
  EXPECT_EQ(busy.exchange(kVersionRequest), kVersionAnswer);
}

TEST(SandboxServerLimits, ClientsBeyondTheCapAreServedOnceOthersClose) {
  ServerOptions options = plainOptions("127.0.0.1", 0);
  options.maxConnections = 2;
  Server server(options);
  ASSERT_EQ(server.start(), std::nullopt);
  auto first = std::make_unique<TestClient>(server.port(), false);
  TestClient second(server.port(), false);
  EXPECT_EQ(first->exchange(kVersionRequest), kVersionAnswer);
  EXPECT_EQ(second.exchange(kVersionRequest), kVersionAnswer);

  TestClient waiting(server.port(), false);  // connected through the listen queue
  ASSERT_EQ(waiting.connectError(), 0);
  waiting.send(kVersionRequest);
  const auto cpuBefore = cpuTimeUsed();
  EXPECT_TRUE(waiting.quietFor(std::chrono::milliseconds(500)));
  // Waiting at the cap costs no CPU: the accept loop sleeps until a connection ends.
  EXPECT_LT(cpuTimeUsed() - cpuBefore, std::chrono::milliseconds(100));
  first.reset();
  EXPECT_EQ(waiting.readResponse(), kVersionAnswer);
}

TEST(SandboxServerLimits, DrainAnswersTheRequestUnderWayAndClosesIdleConnections) {
  Server server(plainOptions("127.0.0.1", 0));
  ASSERT_EQ(server.start(), std::nullopt);
  TestClient idle(server.port(), false);
  EXPECT_EQ(idle.exchange(kVersionRequest), kVersionAnswer);
  TestClient underWay(server.port(), false);
  const std::string request = post("/clusters/show", R"({"Name":"db1","Namespace":"vexa"})");
  underWay.send(request.substr(0, request.size() - 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server has the first bytes

  std::thread draining([&] { server.drain(); });
  EXPECT_EQ(idle.readAll(), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(TestClient(server.port(), false).connectError(), ECONNREFUSED);
  underWay.send(request.substr(request.size() - 5));
  const std::string answer = underWay.readAll();
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(answer, HasSubstr("cluster db1 not found in namespace vexa"));
  draining.join();
}

// A client that holds a connection open by sending one byte every 100 ms: first `opening`, then the bytes of
// `drip` one at a time, for at most 5 s or until the server closes the connection. With `sealedDrip`, it
// finishes its handshake first and drips the TLS record that carries `drip`.
class Dripper {
 public:
  Dripper(std::uint16_t port, std::string opening, std::string drip, bool sealedDrip = false) {
    thread_ =
        std::thread([this, port, sealedDrip, opening = std::move(opening), drip = std::move(drip)]() mutable {
          TestClient raw(port, sealedDrip, &pki().client);
          if (!opening.empty() && !raw.send(opening)) return;
          if (sealedDrip) drip = raw.sealed(drip);
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          for (std::size_t i = 0; !stop_ && std::chrono::steady_clock::now() < end; ++i) {
            if (!raw.sendRaw(drip.substr(i % drip.size(), 1))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        });
  }
  ~Dripper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST(SandboxServerLimits, ClientsThatDripBytesCannotHoldTheOnlySlot) {
  struct Case {
    const char* label;
    bool tls;
    std::string opening;
    std::string drip;
    std::chrono::milliseconds within;  // the real client's answer comes within this time
    bool sealedDrip = false;
  };
  // A TLS record header announcing 512 bytes, which then come one at a time.
  const std::string hello = std::string("\x16\x03\x01\x02\x00", 5) + std::string(512, '\0');
  const Case cases[] = {
      {"dripped handshake", true, "", hello, std::chrono::milliseconds(2000)},
      {"dripped request", false, "", "POST /clusters/show HTTP/1.1\r\nX-Pad: " + std::string(100, 'a'),
       std::chrono::milliseconds(2000)},
      // The server's TLS read waits inside a record that never ends.
      {"dripped TLS record", true, "", "POST /clusters/show HTTP/1.1\r\nX-Pad: " + std::string(100, 'a'),
       std::chrono::milliseconds(2000), true},
      // The bad request is answered at once; what comes after it is drained for a bounded time only.
      {"dripping after an error", false, "GARBAGE\r\n\r\n", std::string(100, 'x'),
       std::chrono::milliseconds(3500)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServerOptions options = c.tls ? tlsOptions(pki().server.certPem, pki().server.keyPem, pki().ca.certPem)
                                  : plainOptions("127.0.0.1", 0);
    options.idleLimit = std::chrono::milliseconds(400);
    options.maxConnections = 1;
    Server server(options);
    ASSERT_EQ(server.start(), std::nullopt);
    Dripper dripper(server.port(), c.opening, c.drip, c.sealedDrip);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // it has the slot

    const auto began = std::chrono::steady_clock::now();
    TestClient real(server.port(), c.tls, &pki().client);  // waits in the listen queue for the slot
    EXPECT_EQ(real.exchange(kVersionRequest), kVersionAnswer);
    EXPECT_LT(std::chrono::steady_clock::now() - began, c.within);
  }
}

TEST(SandboxServerLimits, DrainIsBoundedByItsLimit) {
  ServerOptions options = plainOptions("127.0.0.1", 0);
  options.drainLimit = std::chrono::milliseconds(300);
  Server server(options);
  ASSERT_EQ(server.start(), std::nullopt);
  TestClient underWay(server.port(), false);
  underWay.send("POST /clusters/show HTTP/1.1\r\nContent-Length: 10\r\n\r\n{");  // and never the rest
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto began = std::chrono::steady_clock::now();
  server.drain();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_EQ(underWay.readAll(), "");
}

TEST(SandboxServer, ReportsUnusableSettings) {
  struct Case {
    const char* label;
    ServerOptions options;
    const char* error;  // a part of the error text
  };
  const Pki& p = pki();
  const Case cases[] = {
      {"no certificate", tlsOptions("", p.server.keyPem, p.ca.certPem), "no certificate"},
      {"key of another certificate", tlsOptions(p.server.certPem, p.client.keyPem, p.ca.certPem),
       "server key"},
      {"no client CA", tlsOptions(p.server.certPem, p.server.keyPem, "not PEM"), "client CA"},
      // A documentation address: not on this machine, and numeric, so nothing is looked up.
      {"foreign address", plainOptions("192.0.2.1", 0), "cannot listen on 192.0.2.1:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Server failing(c.options);
    const std::optional<std::string> error = failing.start();
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(*error, HasSubstr(c.error));
  }
  Server first(plainOptions("127.0.0.1", 0));
  ASSERT_EQ(first.start(), std::nullopt);
  Server second(plainOptions("127.0.0.1", first.port()));
  EXPECT_THAT(second.start(), ::testing::Optional(HasSubstr("cannot listen on 127.0.0.1")));
}

}  // namespace
}  // namespace vexa::sandbox
