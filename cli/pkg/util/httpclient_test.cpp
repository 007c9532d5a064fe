// The HTTPS client against small peers of our own (OpenSSL, like the sandbox) that answer with exact bytes,
// end the connection in a chosen way, or never answer.

#include "cli/pkg/util/httpclient_test_peer.h"

namespace vexa::util {
namespace {

using namespace testpeer;

// Each case hands the client a server it has to turn down during the handshake, for one reason at
// a time, and pins the exact error text. The call must give no response at all, and the peer must
// not have seen a single request byte, so a refused server learns nothing of what was to be sent.
TEST_F(HttpClientTest, RefusesServersItCannotTrust) {
  const sandbox::Issued foreignCa = sandbox::makeCa("foreign CA");
  struct Case {
    std::string label;
    PeerOptions peer;
    std::string host;
    tls::CertPool pool = tls::certPoolFromPem(testCa().certPem);
    std::string reason;
  };
  const Case cases[] = {
      {"unknown CA",
       {.server = sandbox::issueServer(foreignCa, {"localhost"}, {"127.0.0.1"})},
       "127.0.0.1",
       tls::certPoolFromPem(testCa().certPem),
       "TLS handshake: The certificate is NOT trusted. The certificate issuer is unknown."},
      {"empty pool",
       {},
       "127.0.0.1",
       tls::CertPool{},
       "TLS handshake: The certificate is NOT trusted. The certificate issuer is unknown."},
      {"wrong host name",
       {.server = sandbox::issueServer(testCa(), {"apiserver.example"}, {"127.0.0.1"})},
       "localhost",
       tls::certPoolFromPem(testCa().certPem),
       "TLS handshake: The certificate is NOT trusted. The name in the certificate does not match the "
       "expected."},
      {"wrong address",
       {.server = sandbox::issueServer(testCa(), {"localhost"}, {"10.1.2.3"})},
       "127.0.0.1",
       tls::certPoolFromPem(testCa().certPem),
       "TLS handshake: The certificate is NOT trusted. The name in the certificate does not match the "
       "expected."},
      {"expired",
       {.server = sandbox::issueServer(testCa(), {"localhost"}, {"127.0.0.1"}, sandbox::KeyType::EcP256,
                                       sandbox::Validity::Expired)},
       "127.0.0.1",
       tls::certPoolFromPem(testCa().certPem),
       "TLS handshake: The certificate is NOT trusted. The certificate chain uses expired certificate."},
      {"TLS 1.1 only",
       {.maxVersion = TLS1_1_VERSION},
       "127.0.0.1",
       tls::certPoolFromPem(testCa().certPem),
       "TLS handshake: A TLS fatal alert has been received. Error in protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The peer gets a complete 200 answer to give. A client that accepted the server by mistake
    // would therefore come back with a response and fail the checks below, rather than fail for
    // lack of an answer.
    PeerOptions options = c.peer;
    options.answer = kOk;
    Peer peer(options);
    const HttpResult result = get(peer.url(c.host) + "/version", c.pool);
    EXPECT_FALSE(result.response.has_value());
    EXPECT_EQ(result.error, c.reason);
    // handle() returns as soon as SSL_accept fails, before it stores anything, so the request
    // stays empty unless the handshake went through.
    EXPECT_EQ(peer.request(), "");
  }
}

// Pins the request byte for byte: the query stays in the target and the fragment is dropped, the
// IPv6 host keeps its brackets and port in Host, the caller's headers follow Accept, and the
// length comes last. "{}" is two bytes, hence Content-Length: 2.
TEST_F(HttpClientTest, Ipv6LiteralAndTheExactRequest) {
  Peer peer({.address = "::1", .answer = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Seen: yes\r\n\r\nBODY"});
  // Goes to the client directly because the fixture's get() sends GET without a body.
  const HttpResult result =
      GetHttpClient(tls::certPoolFromPem(testCa().certPem), clientCertificate(), logger_)
          ->send("POST", peer.url() + "/clusters/show?x=1#fragment", {"Content-Type: application/json"},
                 std::string_view("{}"));
  ASSERT_TRUE(result.response.has_value()) << result.error;
  EXPECT_EQ(result.response->status, 200);
  EXPECT_EQ(result.response->statusLine, "HTTP/1.1 200 OK");
  // Headers are compared as an ordered list of pairs, so both the order of arrival and the
  // spelling of the names must survive.
  EXPECT_EQ(result.response->headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Length", "4"}, {"X-Seen", "yes"}}));
  EXPECT_EQ(result.response->body, "BODY");
  EXPECT_EQ(result.response->bodyError, std::nullopt);
  // Reading the request here needs no wait: the peer stores it before it writes the first answer
  // byte, and an answer has already arrived.
  EXPECT_EQ(peer.request(),
            "POST /clusters/show?x=1 HTTP/1.1\r\nHost: [::1]:" + std::to_string(peer.port()) +
                "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
}

// The empty pool would fail any handshake, as the "empty pool" case above shows, so success here
// means that no TLS took part. Without a body the request carries no Content-Length line.
TEST_F(HttpClientTest, PlainHttpSendsTheSameRequestWithoutTls) {
  Peer peer({.tls = false, .answer = kOk});
  const HttpResult result = get(peer.url() + "/version", tls::CertPool{});
  ASSERT_TRUE(result.response.has_value()) << result.error;
  EXPECT_EQ(result.response->body, "{}");
  EXPECT_EQ(peer.request(), "GET /version HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                                "\r\nAccept: */*\r\nContent-Type: application/json\r\n\r\n");
}

// Covers the ways an answer's body can end: by declared length, by the last chunk, or with the
// connection. A body that is cut short or malformed still counts as a response: what arrived
// before the fault is kept and bodyError says what went wrong.
TEST_F(HttpClientTest, AnswerFramings) {
  const std::string mebibyte(1 << 20, 'x');
  std::string chunkedMebibyte = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 1000 is 4096 bytes, so the 1048576 bytes go out as 256 equal
  // chunks, and the zero chunk after the loop ends the body.
  for (std::size_t at = 0; at < mebibyte.size(); at += 4096)
    chunkedMebibyte += "1000\r\n" + mebibyte.substr(at, 4096) + "\r\n";
  chunkedMebibyte += "0\r\n\r\n";
  struct Case {
    std::string label;
    std::string answer;
    End end;
    std::string body;
    std::optional<std::string> bodyError;
  };
  // The End::Hang cases prove that the client stops at the declared length or the last chunk.
  // These calls have no time limit and the peer closes only when it is destroyed, after the call,
  // so a client that waited for the close would block forever. Without any framing, only a
  // close_notify marks the body as complete; the same kind of answer cut off abruptly is
  // "unexpected EOF". In the cut chunked body, 3 of the 6 announced bytes arrive, so "hello wo" is
  // kept, and even a clean close doesn't excuse the missing rest.
  const Case cases[] = {
      {"declared length", kOk, End::CloseNotify, "{}", std::nullopt},
      {"declared length, then kept open", kOk, End::Hang, "{}", std::nullopt},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       End::Hang, "hello world", std::nullopt},
      {"until the end of the connection", "HTTP/1.1 200 OK\r\n\r\nall of it", End::CloseNotify, "all of it",
       std::nullopt},
      {"until a cut connection", "HTTP/1.1 200 OK\r\n\r\nall of it?", End::Abrupt, "all of it?",
       "unexpected EOF"},
      {"cut chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n wo",
       End::CloseNotify, "hello wo", "unexpected EOF"},
      {"cut declared length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", End::Abrupt, "abc",
       "unexpected EOF"},
      {"malformed chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       End::CloseNotify, "", "bad chunk"},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       End::CloseNotify, "ok", std::nullopt},
      {"1 MiB with its length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(mebibyte.size()) + "\r\n\r\n" + mebibyte,
       End::CloseNotify, mebibyte, std::nullopt},
      {"1 MiB chunked", chunkedMebibyte, End::CloseNotify, mebibyte, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Peer peer({.answer = c.answer, .end = c.end});
    const HttpResult result = get(peer.url() + "/version");
    ASSERT_TRUE(result.response.has_value()) << result.error;
    EXPECT_EQ(result.response->status, 200);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not a mebibyte of text.
    EXPECT_TRUE(result.response->body == c.body) << result.response->body.size() << " bytes";
    EXPECT_EQ(result.response->bodyError, c.bodyError);
  }
}

// The counterpart of the framing cases: as long as no complete, well-formed header has arrived
// there is no response object, and the reason stands in error instead of bodyError.
TEST_F(HttpClientTest, NoCompleteHeaderIsNoResponse) {
  struct Case {
    std::string label;
    std::string answer;
    End end;
    std::string reason;
  };
  // A clean close and a cut give the same reason here, since neither leaves a usable header. The
  // 70000 byte header line is complete and well formed, and is refused for its size alone.
  const Case cases[] = {
      {"nothing", "", End::CloseNotify, "connection closed before a complete answer"},
      {"nothing, cut", "", End::Abrupt, "connection closed before a complete answer"},
      {"cut header", "HTTP/1.1 200 OK\r\nContent-Ty", End::Abrupt,
       "connection closed before a complete answer"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", End::CloseNotify, "malformed HTTP answer: "},
      {"header too large", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", End::CloseNotify,
       "malformed HTTP answer: header limit exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Peer peer({.answer = c.answer, .end = c.end});
    const HttpResult result = get(peer.url() + "/version");
    EXPECT_FALSE(result.response.has_value());
    // Only the start is compared, because the "not HTTP" case leaves the detail after the colon
    // open.
    EXPECT_THAT(result.error, StartsWith(c.reason));
  }
}

// The limit covers waiting for the header as well as waiting for the rest of the body, and both
// give the same error text. What differs is whether a response is there: only once its header was
// complete.
TEST_F(HttpClientTest, TimeLimitEndsTheWholeCall) {
  {
    // The peer completes the handshake and reads the request, then stays silent with the
    // connection open, so nothing but the limit can end this call.
    Peer silent({.answer = "", .end = End::Hang});
    const HttpResult result = get(silent.url() + "/version", 300ms);
    EXPECT_FALSE(result.response.has_value());
    EXPECT_EQ(result.error, "no answer within 300ms");
  }
  {
    // Ten bytes are declared and three sent, which leaves the client waiting in the middle of the
    // body.
    Peer stalled({.answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", .end = End::Hang});
    const HttpResult result = get(stalled.url() + "/version", 300ms);
    // Out of time in the body: the header is kept, the call failed as a whole, the part body let go.
    ASSERT_TRUE(result.response.has_value()) << result.error;
    EXPECT_EQ(result.response->status, 200);
    EXPECT_EQ(result.error, "no answer within 300ms");
    EXPECT_EQ(result.response->body, "");
  }
  // Whole seconds are written in seconds, anything else in milliseconds: 30000 is "30s", while
  // 1500 would lose its half second and stays "1500ms".
  EXPECT_EQ(detail::limitText(30000ms), "30s");
  EXPECT_EQ(detail::limitText(1500ms), "1500ms");
}

// A certificate for localhost and 127.0.0.1 from the test CA whose extended key usage names clientAuth only.
sandbox::Issued clientAuthOnly() {
  // Starts from a copy of the ordinary server certificate, so names, validity and key stay the
  // same and the key purpose is the only difference. The private key in the copy still fits,
  // because the public key isn't touched.
  sandbox::Issued issued = localServer();
  sandbox::BioPtr certBio(BIO_new_mem_buf(issued.certPem.data(), -1));
  sandbox::X509Ptr certificate(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  // The CA's key is needed because changing an extension invalidates the old signature; the
  // certificate has to be signed again at the end.
  sandbox::BioPtr caKeyBio(BIO_new_mem_buf(testCa().keyPem.data(), -1));
  sandbox::PkeyPtr caKey(PEM_read_bio_PrivateKey(caKeyBio.get(), nullptr, nullptr, nullptr));
  // X509_delete_ext only detaches the extension and hands it to the caller, who has to free it.
  // The old one must go first, since a certificate may not carry the same extension twice.
  X509_EXTENSION_free(
      X509_delete_ext(certificate.get(), X509_get_ext_by_NID(certificate.get(), NID_ext_key_usage, -1)));
  sandbox::ExtensionPtr usage(X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, "clientAuth"));
  // The certificate takes its own copy of the extension, so the handle still frees the one made
  // here; -1 appends it at the end.
  EXPECT_EQ(X509_add_ext(certificate.get(), usage.get(), -1), 1);
  EXPECT_GT(X509_sign(certificate.get(), caKey.get(), EVP_sha256()), 0);
  sandbox::BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), certificate.get());
  char* bytes = nullptr;
  // The pointer leads into the BIO's own buffer, which isn't null-terminated and goes away with
  // the BIO, so the bytes are copied by size before the function returns.
  const long size = BIO_get_mem_data(out.get(), &bytes);
  issued.certPem.assign(bytes, static_cast<std::size_t>(size));
  return issued;
}

TEST_F(HttpClientTest, ServerCertificateMeantForClientsIsRefused) {
  // Same CA, right names, but its key purpose is clientAuth only: a holder of a client certificate must not
  // be able to pose as the apiserver.
  Peer peer({.server = clientAuthOnly(), .answer = kOk});
  const HttpResult result = get(peer.url("localhost") + "/version");
  EXPECT_FALSE(result.response.has_value());
  EXPECT_EQ(
      result.error,
      "TLS handshake: The certificate is NOT trusted. The certificate chain does not match the intended "
      "purpose.");
  EXPECT_EQ(peer.request(), "");
}

TEST_F(HttpClientTest, NothingWaitsForAnAcknowledgement) {
  // Nagle's algorithm would hold the request behind the handshake's last flight until the server's delayed
  // acknowledgement: every socket of the client has TCP_NODELAY, with and without a deadline.
  Peer peer({.answer = kOk});
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(peer.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A one-entry list built by hand: ai_next stays null from the zero initialization, so
  // connectFirst has exactly this address to try.
  addrinfo entry{};
  entry.ai_family = AF_INET;
  entry.ai_socktype = SOCK_STREAM;
  entry.ai_addr = reinterpret_cast<sockaddr*>(&address);
  entry.ai_addrlen = sizeof address;
  // Both forms are tried because the option must be set whether or not the connect has a deadline
  // to keep.
  for (const detail::Deadline deadline :
       {detail::Deadline(), detail::Deadline(std::chrono::steady_clock::now() + 10s)}) {
    const detail::Connected connected = detail::connectFirst(&entry, deadline, 10s);
    ASSERT_GE(connected.fd, 0) << connected.error;
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(::getsockopt(connected.fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    // Any nonzero value means that the option is on, so the test doesn't insist on 1.
    EXPECT_NE(noDelay, 0) << (deadline ? "with a deadline" : "without a deadline");
    ::close(connected.fd);
  }

  // And the request, header and body, leaves as one TLS record.
  const std::string body(1000, 'b');
  // The limit is written as 10000ms and not 10s because both elements of the list must have the
  // same type, an optional of milliseconds.
  for (const auto limit : {std::optional<std::chrono::milliseconds>(), std::optional(10000ms)}) {
    const HttpResult result =
        GetHttpClient(tls::certPoolFromPem(testCa().certPem), clientCertificate(), logger_, limit)
            ->send("POST", peer.url() + "/clusters/create", {"Content-Type: application/json"},
                   std::string_view(body));
    ASSERT_TRUE(result.response.has_value()) << result.error;
    EXPECT_THAT(peer.request(), ::testing::EndsWith(body));
    // Header and 1000 byte body together are far below the 16384 bytes that one TLS record can
    // hold, so a second record would mean that they were written separately.
    EXPECT_EQ(peer.requestRecords(), 1);
  }
}

TEST_F(HttpClientTest, TimeLimitHoldsAgainstAServerThatKeepsTalking) {
  // The limit is looked at on every read, not only when a read would wait.
  const auto callTakes = [&](const PeerOptions& options, HttpResult& result) {
    Peer peer(options);
    const auto start = std::chrono::steady_clock::now();
    result = get(peer.url() + "/version", 3s);
    return std::chrono::steady_clock::now() - start;
  };
  HttpResult interim;
  // Interim answers arrive without pause, so a read finds data nearly always. None of them is the
  // final answer, hence no response when time runs out.
  const auto interimTook =
      callTakes({.answer = "", .end = End::Hang, .repeat = "HTTP/1.1 100 Continue\r\n\r\n"}, interim);
  EXPECT_FALSE(interim.response.has_value());
  EXPECT_EQ(interim.error, "no answer within 3s");
  // The bound is well above the 3s limit to leave room for a slow machine, yet still catches a
  // call that doesn't end.
  EXPECT_LT(interimTook, 8s);

  // An endless chunked body that costs the client little memory: long chunk extensions, one byte each.
  HttpResult endless;
  // Each repeat is 2007 bytes on the wire for one byte of body. Reaching the 64 MiB body limit
  // would take well over 100 GB, so the time limit is what ends this call.
  const auto endlessTook = callTakes({.answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                      .end = End::Hang,
                                      .repeat = "1;" + std::string(2000, 'e') + "\r\nx\r\n"},
                                     endless);
  // The header was complete before the endless body began, so the response is present alongside
  // the error.
  ASSERT_TRUE(endless.response.has_value()) << endless.error;
  EXPECT_EQ(endless.error, "no answer within 3s");
  EXPECT_LT(endlessTook, 8s);
}

// A header that claims kBodyLimit bytes is accepted, and after three bytes and a cut it ends like
// any other short body: what came is kept and bodyError reports the early end.
TEST_F(HttpClientTest, DeclaredLengthIsNotReservedUpFront) {
  // The largest length that is not refused outright is still only a claim.
  Peer peer(
      {.answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(detail::kBodyLimit) + "\r\n\r\nabc",
       .end = End::Abrupt});
  const HttpResult result = get(peer.url() + "/version");
  ASSERT_TRUE(result.response.has_value()) << result.error;
  EXPECT_EQ(result.response->body, "abc");
  EXPECT_EQ(result.response->bodyError, "unexpected EOF");
}

// A socket address list of our own, as the resolver would give it.
struct AddressList {
  std::vector<sockaddr_in6> v6;
  std::vector<sockaddr_in> v4;
  std::vector<addrinfo> entries;

  // The links are set only here, once the list is complete, because a growing vector moves its
  // elements and would leave earlier pointers dangling. With two entries only the first is linked;
  // the last keeps its null ai_next. The result is valid as long as entries isn't changed, and is
  // null for an empty list.
  const addrinfo* link() {
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) entries[i].ai_next = &entries[i + 1];
    return entries.empty() ? nullptr : entries.data();
  }
};

// Stores the pointer and not the address itself, so the sockaddr must outlive the entry.
addrinfo entryFor(sockaddr* address, socklen_t size, int family) {
  addrinfo entry{};
  entry.ai_family = family;
  entry.ai_socktype = SOCK_STREAM;
  entry.ai_addr = address;
  entry.ai_addrlen = size;
  return entry;
}

TEST_F(HttpClientTest, EachAddressIsTriedInTurn) {
  Peer peer({.answer = kOk});
  // A port on ::1 where nothing listens.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  // The port is left at zero, so bind picks a free one and getsockname reads it back. The socket
  // never listens and is closed at once, which leaves a port number where a connect is refused.
  sockaddr_in6 closed{};
  closed.sin6_family = AF_INET6;
  closed.sin6_addr = in6addr_loopback;
  socklen_t size = sizeof closed;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&closed), size), 0);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&closed), &size);
  ::close(probe);
  sockaddr_in open{};
  open.sin_family = AF_INET;
  open.sin_port = htons(peer.port());
  open.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  AddressList both;
  both.entries = {entryFor(reinterpret_cast<sockaddr*>(&closed), sizeof closed, AF_INET6),
                  entryFor(reinterpret_cast<sockaddr*>(&open), sizeof open, AF_INET)};
  // The refused IPv6 entry stands first, so a connection can only come from going on to the second
  // one.
  const detail::Connected connected = detail::connectFirst(both.link(), std::nullopt, 0ms);
  ASSERT_GE(connected.fd, 0) << connected.error;
  // Asks the socket whom it reached, which proves that the IPv4 entry was used and not just that
  // some connect succeeded.
  sockaddr_in peerAddress{};
  socklen_t peerSize = sizeof peerAddress;
  ::getpeername(connected.fd, reinterpret_cast<sockaddr*>(&peerAddress), &peerSize);
  EXPECT_EQ(peerAddress.sin_family, AF_INET);
  EXPECT_EQ(ntohs(peerAddress.sin_port), peer.port());
  ::close(connected.fd);

  AddressList refused;
  refused.entries = {entryFor(reinterpret_cast<sockaddr*>(&closed), sizeof closed, AF_INET6)};
  // With no further address to try, the refusal itself becomes the error.
  EXPECT_EQ(detail::connectFirst(refused.link(), std::nullopt, 0ms).error, "connect: Connection refused");
}

TEST_F(HttpClientTest, NameWithAnIpv6AndAnIpv4Address) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  bool v6 = false, v4 = false;
  // Looks first at what this machine makes of "localhost": the test only says something when the
  // name has both addresses, and is skipped otherwise.
  if (getaddrinfo("localhost", "443", &hints, &found) == 0) {
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
      v6 = v6 || entry->ai_family == AF_INET6;
      v4 = v4 || entry->ai_family == AF_INET;
    }
    freeaddrinfo(found);
  }
  if (!v6 || !v4) GTEST_SKIP() << "\"localhost\" does not resolve to both ::1 and 127.0.0.1 here";
  // The peer listens on one of the two addresses per round. Whichever one the resolver puts first,
  // in one of the rounds the server is at the other, and the client has to move on to it.
  for (const std::string address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    Peer peer({.address = address, .answer = kOk});
    const HttpResult result = get(peer.url("localhost") + "/version");
    ASSERT_TRUE(result.response.has_value()) << result.error;
    EXPECT_EQ(result.response->body, "{}");
  }
}

}  // namespace
}  // namespace vexa::util
