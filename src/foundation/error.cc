/*
 * Keeps each error's contents in an immutable Rep shared by every copy, so copying an Error copies
 * a pointer and comparison by identity stays meaningful. An Error without a Rep means success.
 * Each factory builds a Rep with a text and at most one of a coded error, a cause or a payload.
 * helperError() and is() walk the chain of causes from this error inward.
 */
#include "foundation/error.h"

namespace qel {

struct Error::Rep {
  std::string text;
  std::optional<HelperError> helper;
  Error cause;
  std::any payload;
};

std::string HelperError::text() const {
  if (message.empty()) return code;
  return code + ": " + message;
}

Error Error::make(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::nullopt, Error()}));
}

Error Error::helper(std::string code, std::string message) {
  HelperError h{std::move(code), std::move(message)};
  std::string text = h.text();
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::move(h), Error()}));
}

Error Error::wrapping(std::string text, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::nullopt, std::move(cause)}));
}

Error Error::withPayload(std::string text, std::any payload) {
  return Error(
      std::make_shared<const Rep>(Rep{std::move(text), std::nullopt, Error(), std::move(payload)}));
}

const Error& Error::repCause() const {
  return rep_->cause;
}
const std::any& Error::repPayload() const {
  return rep_->payload;
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return wrapping(std::move(text), cause);
}

const std::string& Error::text() const {
  static const std::string empty;
  // A success has no Rep, so a shared empty string is returned by reference.
  return rep_ ? rep_->text : empty;
}

const HelperError* Error::helperError() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r->helper) return &*r->helper;
  }
  return nullptr;
}

Error Error::cause() const {
  return rep_ ? rep_->cause : Error();
}

bool Error::is(const Error& target) const {
  // An empty target matches only a success. Otherwise the chain is searched for the very same Rep,
  // not for equal text.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.rep_.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace qel
