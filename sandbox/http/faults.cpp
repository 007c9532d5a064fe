#include "sandbox/http/faults.h"

#include <optional>
#include <utility>

namespace vexa::sandbox {

// The fault is taken once per request and as late as possible: when the client waits to send its body, or
// else once the request is read, so that a request cut off before either takes none.
class FaultExchange final : public Exchange {
 public:
  FaultExchange(Faults& faults, std::unique_ptr<Exchange> inner)
      : faults_(faults), inner_(std::move(inner)) {}

  bool mayContinue() override {
    using Kind = Faults::Fault::Kind;
    const Faults::Fault& fault = taken();
    if (fault.kind == Kind::None) return inner_->mayContinue();
    // A request that is to get nothing or raw bytes only is not invited to send its body.
    return fault.kind == Kind::Status || fault.kind == Kind::LoseAnswer;
  }

  Response respond(const ReceivedRequest& request) override {
    using Kind = Faults::Fault::Kind;
    using Delivery = Response::Delivery;
    Faults::Fault& fault = taken();
    switch (fault.kind) {
      case Kind::Drop:
        return {.delivery = Delivery::Nothing, .outcome = "dropped"};
      case Kind::LoseAnswer: {
        // Done, but the answer never leaves: the client cannot tell this from a drop.
        Response done = inner_->respond(request);
        return {.delivery = Delivery::Nothing,
                .status = done.status,
                .outcome = done.outcome + " (answer lost)",
                .cluster = std::move(done.cluster)};
      }
      case Kind::Raw:
        return {.delivery = Delivery::Raw, .body = std::move(fault.bytes), .outcome = "raw"};
      case Kind::Status:
        return {.delivery = Delivery::Answer,
                .status = fault.status,
                .body = std::move(fault.bytes),
                .outcome = std::to_string(fault.status)};
      case Kind::None:
        break;
    }
    return inner_->respond(request);
  }

 private:
  Faults::Fault& taken() {
    if (!fault_) fault_ = faults_.take();
    return *fault_;
  }

  Faults& faults_;
  std::unique_ptr<Exchange> inner_;
  std::optional<Faults::Fault> fault_;
};

std::unique_ptr<Exchange> Faults::exchange() {
  return std::make_unique<FaultExchange>(*this, inner_.exchange());
}

Faults::Fault Faults::take() {
  std::lock_guard lock(mutex_);
  if (drops_ > 0) {
    --drops_;
    return {Fault::Kind::Drop, 0, {}};
  }
  if (lostAnswers_ > 0) {
    --lostAnswers_;
    return {Fault::Kind::LoseAnswer, 0, {}};
  }
  if (raws_ > 0) {
    --raws_;
    return {Fault::Kind::Raw, 0, rawBytes_};
  }
  if (statuses_ > 0) {
    --statuses_;
    return {Fault::Kind::Status, status_, statusBody_};
  }
  return {};
}

void Faults::dropNext(int count) {
  std::lock_guard lock(mutex_);
  drops_ = count;
}

void Faults::loseNextAnswers(int count) {
  std::lock_guard lock(mutex_);
  lostAnswers_ = count;
}

void Faults::answerNextWithStatus(int count, int status, std::string body) {
  std::lock_guard lock(mutex_);
  statuses_ = count;
  status_ = status;
  statusBody_ = std::move(body);
}

void Faults::answerNextWithRaw(int count, std::string bytes) {
  std::lock_guard lock(mutex_);
  raws_ = count;
  rawBytes_ = std::move(bytes);
}

}  // namespace vexa::sandbox
