#include "cli/pkg/util/http_exchange.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <sstream>

namespace vexa::util::detail {
namespace {

namespace http = boost::beast::http;

// Room for a header: large answers from real apiservers have small headers.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;
// Up to this size a body grows by doubling; past it, room for the whole limit is taken at once, so that no
// later growth copies tens of MiB while holding the old copy (twice the limit in memory for a moment). The
// room is only address space until bytes arrive to fill it.
constexpr std::size_t kDoublingEnds = 1024 * 1024;

// A text body that grows as bytes arrive: a declared Content-Length is only a claim, and reserving it up
// front would let a server ask for memory without sending a byte. The parser's body limit keeps it within
// kBodyLimit whatever the framing.
struct GrowingBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& error) { error = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& error) {
      error = {};
      std::size_t taken = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const boost::asio::const_buffer buffer = *it;
        const std::size_t wanted = body_.size() + buffer.size();
        if (wanted > body_.capacity() && wanted > kDoublingEnds) body_.reserve(kBodyLimit);
        body_.append(static_cast<const char*>(buffer.data()), buffer.size());
        taken += buffer.size();
      }
      return taken;
    }

    void finish(boost::system::error_code& error) { error = {}; }

   private:
    value_type& body_;
  };
};

using ResponseParser = http::response_parser<GrowingBody>;

std::unique_ptr<ResponseParser> newParser() {
  auto parser = std::make_unique<ResponseParser>();
  // Not eager before the header is complete: this Beast loses the error of a declared length over the limit
  // when body bytes follow in the same buffer, and reads on.
  parser->eager(false);
  parser->header_limit(kHeaderLimit);
  // A declared length over it is refused with the header; chunks and bodies until the end as they arrive.
  parser->body_limit(kBodyLimit);
  return parser;
}

HttpResponse responseOf(ResponseParser& parser) {
  auto& message = parser.get();
  HttpResponse response;
  response.status = static_cast<int>(message.result_int());
  response.statusLine = "HTTP/" + std::to_string(message.version() / 10) + "." +
                        std::to_string(message.version() % 10) + " " + std::to_string(response.status);
  if (!message.reason().empty()) response.statusLine += " " + std::string(message.reason());
  for (const auto& field : message) {
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  response.body = std::move(message.body());
  return response;
}

class Exchange {
 public:
  Exchange(Stream& stream, const std::string& timeoutReason)
      : stream_(stream), timeoutReason_(timeoutReason) {}

  HttpResult readAnswer();

 private:
  // Hands the buffered bytes to the parser; false on a parse error (in error_).
  bool feed();
  HttpResult finish(std::optional<std::string> bodyError);
  // A response the transport gave up on: its status and header, the reason, none of the body.
  HttpResult givenUp(std::string_view reason);
  // What a read that brought no data comes to.
  HttpResult ended(const ReadOutcome& read);

  Stream& stream_;
  const std::string& timeoutReason_;
  std::unique_ptr<ResponseParser> parser_ = newParser();
  std::string buffered_;
  boost::system::error_code error_;
};

bool Exchange::feed() {
  for (;;) {
    if (parser_->is_done()) {
      // An interim answer (100 Continue and the like) is followed by the real one.
      const int status = static_cast<int>(parser_->get().result_int());
      if (status >= 100 && status < 200 && status != 101) {
        parser_ = newParser();
        continue;
      }
      return true;
    }
    if (buffered_.empty()) return true;
    const std::size_t used = parser_->put(boost::asio::buffer(buffered_), error_);
    buffered_.erase(0, used);
    if (parser_->is_header_done()) parser_->eager(true);
    if (error_ == http::error::need_more) {
      error_ = {};
      // A chunk's size line and the trailer have no limit of the parser's own: a peer could send one line
      // for ever and have it all buffered.
      if (parser_->is_header_done() && buffered_.size() > kHeaderLimit) {
        error_ = http::error::header_limit;
        return false;
      }
      return true;
    }
    if (error_) return false;
  }
}

HttpResult Exchange::finish(std::optional<std::string> bodyError) {
  HttpResponse response = responseOf(*parser_);
  response.bodyError = std::move(bodyError);
  return {std::move(response), {}};
}

// The status and header are kept for the log; what came of the body is let go at once.
HttpResult Exchange::givenUp(std::string_view reason) {
  HttpResponse response = responseOf(*parser_);
  std::string().swap(response.body);
  return {std::move(response), std::string(reason)};
}

HttpResult Exchange::ended(const ReadOutcome& read) {
  if (!parser_->is_header_done()) {
    switch (read.end) {
      case ReadEnd::TimedOut:
        return {std::nullopt, timeoutReason_};
      case ReadEnd::Failed:
        return {std::nullopt, read.reason};
      default:
        return {std::nullopt, "connection closed before a complete answer"};
    }
  }
  // Out of time in the middle of the body: the call as a whole failed, as it does before the header.
  if (read.end == ReadEnd::TimedOut) return givenUp(timeoutReason_);
  // A body without a declared length ends with the connection, but only an orderly end completes it.
  if (read.end == ReadEnd::Closed) {
    parser_->put_eof(error_);
    if (!error_ && parser_->is_done()) return finish(std::nullopt);
  }
  if (read.end == ReadEnd::Failed) return finish(read.reason);
  return finish("unexpected EOF");
}

HttpResult Exchange::readAnswer() {
  std::array<char, kReadSize> chunk;
  for (;;) {
    if (!feed()) {
      if (error_ == http::error::body_limit) return givenUp(kBodyTooLarge);
      if (!parser_->is_header_done()) return {std::nullopt, "malformed HTTP answer: " + error_.message()};
      return finish(error_.message());
    }
    if (parser_->is_done()) return finish(std::nullopt);
    // The clock is looked at here as well as in the stream: bytes that are already there must not keep the
    // call going past its limit either.
    if (stream_.expired()) return ended({ReadEnd::TimedOut, 0, {}});

    const ReadOutcome read = stream_.read(chunk.data(), chunk.size());
    if (read.end != ReadEnd::Data) return ended(read);
    buffered_.append(chunk.data(), read.size);
  }
}

}  // namespace

std::string requestBytes(std::string_view method, const Url& url, const std::vector<std::string>& headers,
                         std::optional<std::string_view> body) {
  http::request<http::string_body> request;
  const auto beastText = [](std::string_view text) {
    return boost::beast::string_view(text.data(), text.size());
  };
  request.method_string(beastText(method));
  request.target(url.path);
  request.version(11);
  request.set(http::field::host, url.hostHeader);
  request.set(http::field::accept, "*/*");
  for (const std::string& header : headers) {
    const std::size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    std::string_view value = std::string_view(header).substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.set(beastText(std::string_view(header).substr(0, colon)), beastText(value));
  }
  if (body) {
    request.body() = std::string(*body);
    request.content_length(body->size());
  }
  std::ostringstream bytes;
  bytes << request;
  return bytes.str();
}

HttpResult readAnswer(Stream& stream, const std::string& timeoutReason) {
  return Exchange(stream, timeoutReason).readAnswer();
}

}  // namespace vexa::util::detail
