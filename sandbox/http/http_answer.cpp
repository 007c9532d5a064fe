#include "sandbox/http/http_answer.h"

#include <boost/beast/http.hpp>
#include <sstream>

namespace vexa::sandbox {
namespace {

namespace http = boost::beast::http;

template <class Message>
std::string serialized(const Message& message) {
  std::ostringstream out;
  out << message;
  return std::move(out).str();
}

}  // namespace

std::string httpAnswer(int status, std::string_view body, bool close) {
  http::response<http::string_body> answer;
  answer.version(11);
  answer.result(static_cast<unsigned>(status));
  // Beast has a phrase for every registered status; the rest get a neutral word rather than its placeholder.
  if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) answer.reason("Status");
  answer.set(http::field::content_type, "application/json");
  answer.content_length(body.size());
  if (close) answer.set(http::field::connection, "close");
  answer.body() = body;
  return serialized(answer);
}

std::string interimAnswer() {
  return serialized(http::response<http::empty_body>(http::status::continue_, 11));
}

}  // namespace vexa::sandbox
