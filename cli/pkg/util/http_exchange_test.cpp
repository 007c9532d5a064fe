// The answer's limits through the HTTPS client: the body limit whatever the framing, and the exchange's own
// look at the clock.

#include "cli/pkg/util/httpclient_test_peer.h"

namespace vexa::util {
namespace {

using namespace testpeer;

// The same fixture under a suite name of its own.
class AnswerLimitTest : public HttpClientTest {};

TEST_F(AnswerLimitTest, BodyLimitHoldsWhateverTheFraming) {
  // Each framing too large and without end, over TLS and plain, with and without a time limit: the call ends
  // with the limit's error as soon as the limit is passed, and keeps the status but none of the body.
  const std::string over = std::to_string(detail::kBodyLimit + 1);
  const std::string kib(1024, 'x');
  const std::string chunkOfKib = "400\r\n" + kib + "\r\n";
  std::ostringstream overInHex;
  overInHex << std::hex << detail::kBodyLimit + 1;
  struct Case {
    std::string label;
    std::string answer;
    std::string repeat;
  };
  const Case cases[] = {
      {"declared length one past the limit", "HTTP/1.1 200 OK\r\nContent-Length: " + over + "\r\n\r\n", kib},
      {"declared length of 1 GiB", "HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n", kib},
      {"declared length out of range", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n",
       kib},
      {"one chunk past the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + overInHex.str() + "\r\n", kib},
      {"endless chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunkOfKib},
      {"endless until the end of the connection", "HTTP/1.1 500 Internal Server Error\r\n\r\n", kib},
  };
  for (const Case& c : cases) {
    for (const bool tls : {true, false}) {
      for (const auto limit : {std::optional<std::chrono::milliseconds>(), std::optional(20000ms)}) {
        SCOPED_TRACE(c.label + (tls ? ", TLS" : ", plain") + (limit ? ", time limit" : ""));
        Peer peer({.tls = tls, .answer = c.answer, .end = End::Hang, .repeat = c.repeat});
        const HttpResult result = get(peer.url() + "/version", limit);
        ASSERT_TRUE(result.response.has_value()) << result.error;
        EXPECT_EQ(result.error, "answer body larger than 64 MiB");
        EXPECT_EQ(result.response->status, c.answer.starts_with("HTTP/1.1 500") ? 500 : 200);
        EXPECT_EQ(result.response->body.capacity(), std::string().capacity());
      }
    }
  }
}

TEST_F(AnswerLimitTest, BodyUpToTheLimitIsKept) {
  const std::string body(detail::kBodyLimit, 'b');
  for (const std::string& framing :
       {"Content-Length: " + std::to_string(body.size()) + "\r\n", std::string()}) {
    SCOPED_TRACE(framing.empty() ? "until the end of the connection" : "declared length");
    Peer peer({.tls = false, .answer = "HTTP/1.1 200 OK\r\n" + framing + "\r\n" + body});
    HttpResult result = get(peer.url() + "/version");
    ASSERT_TRUE(result.response.has_value()) << result.error;
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.response->bodyError, std::nullopt);
    EXPECT_TRUE(result.response->body == body) << result.response->body.size() << " bytes";
    // Room for the limit at most: growth past it would copy the body while holding it.
    EXPECT_LE(result.response->body.capacity(), detail::kBodyLimit);
  }
}

TEST_F(AnswerLimitTest, EndlessChunkLineIsNotBuffered) {
  // A chunk size line or trailer that never ends: the parser would wait for its end for ever.
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& start : {head + "5;", head + "5\r\nhello\r\n0\r\nX-Trailer: "}) {
    Peer peer({.answer = start, .end = End::Hang, .repeat = std::string(4096, 'e')});
    const HttpResult result = get(peer.url() + "/version");
    ASSERT_TRUE(result.response.has_value()) << result.error;
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.response->bodyError, "header limit exceeded");
  }
}

// Bytes that are there at once, for ever: the stream never waits, so only the exchange's own look at the
// clock can end the call.
class EndlessStream final : public detail::Stream {
 public:
  EndlessStream(std::string head, std::string repeat, int readsBeforeExpiry)
      : head_(std::move(head)), repeat_(std::move(repeat)), readsLeft_(readsBeforeExpiry) {}
  std::optional<std::string> writeAll(std::string_view, bool&) override { return std::nullopt; }
  detail::ReadOutcome read(char* buffer, std::size_t size) override {
    --readsLeft_;
    const std::string& source = head_.empty() ? repeat_ : head_;
    const std::size_t taken = std::min(size, source.size());
    std::memcpy(buffer, source.data(), taken);
    head_.clear();
    return {detail::ReadEnd::Data, taken, {}};
  }
  bool expired() const override { return readsLeft_ <= 0; }

 private:
  std::string head_;
  std::string repeat_;
  int readsLeft_;
};

TEST_F(AnswerLimitTest, ExchangeLooksAtTheClockBetweenReads) {
  EndlessStream interim("", "HTTP/1.1 100 Continue\r\n\r\n", 50);
  const HttpResult before = detail::readAnswer(interim, "no answer within 1s");
  EXPECT_FALSE(before.response.has_value());
  EXPECT_EQ(before.error, "no answer within 1s");

  EndlessStream body("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                     "1;" + std::string(200, 'e') + "\r\nx\r\n", 50);
  const HttpResult after = detail::readAnswer(body, "no answer within 1s");
  ASSERT_TRUE(after.response.has_value()) << after.error;
  EXPECT_EQ(after.error, "no answer within 1s");
  EXPECT_EQ(after.response->body, "");
}

}  // namespace
}  // namespace vexa::util
