#pragma once

// Fault switches around a handler, so that tests reach every error path of a client over a real socket: the
// next requests are dropped, lose their answer, get raw bytes or a chosen status instead of what the handler
// would answer.

#include <memory>
#include <mutex>
#include <string>

#include "sandbox/http/handler.h"

namespace vexa::sandbox {

class Faults final : public Handler {
 public:
  explicit Faults(Handler& inner) : inner_(inner) {}

  std::unique_ptr<Exchange> exchange() override;

  // Each counts down per request and then returns to normal service; setting one replaces its earlier count.
  // When several are armed, a drop comes first, then a lost answer, then raw bytes, then a status.
  void dropNext(int count);         // read the request, then close without any answer
  void loseNextAnswers(int count);  // carry the request out, then close without any answer
  void answerNextWithStatus(int count, int status, std::string body);  // that status and body
  void answerNextWithRaw(int count, std::string bytes);                // exactly these bytes, then close

  // What to do instead of answering normally.
  struct Fault {
    enum class Kind { None, Drop, LoseAnswer, Raw, Status } kind = Kind::None;
    int status = 0;
    std::string bytes;
  };

 private:
  friend class FaultExchange;
  // The fault for one request; each request takes one, once.
  Fault take();

  Handler& inner_;
  std::mutex mutex_;
  int drops_ = 0;
  int lostAnswers_ = 0;
  int raws_ = 0;
  std::string rawBytes_;
  int statuses_ = 0;
  int status_ = 0;
  std::string statusBody_;
};

}  // namespace vexa::sandbox
