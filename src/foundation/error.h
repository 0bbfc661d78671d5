// One error value for the whole program: a text, optionally a coded wire error, optionally the
// error it wraps. Shared error values are matched by identity through any wrapping.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "foundation/fields.h"

namespace qel {

// The coded error that reaches the parent with its code intact.
struct HelperError {
  std::string code;
  std::string message;

  // The code alone, or "code: message".
  std::string text() const;

  static constexpr auto fields() {
    return std::tuple{field("code", &HelperError::code),
                      field("message", &HelperError::message, kOmitEmpty)};
  }
};

class Error {
 public:
  Error() = default;

  // A plain error with the given text.
  static Error make(std::string text);
  // A coded error; its text is HelperError::text().
  static Error helper(std::string code, std::string message = {});
  // An error that shows `text` and keeps `cause` retrievable (Go's %w). The caller has already
  // put the cause's text where it belongs in `text`.
  static Error wrapping(std::string text, Error cause);
  // Shorthand for the common "prefix: cause" form.
  static Error wrap(std::string_view prefix, const Error& cause);
  // A plain error that also carries a typed value for callers that need more than the text
  // (an X11 error's code, say); found through any wrapping by payload<T>().
  static Error withPayload(std::string text, std::any payload);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The empty string when there is no error.
  const std::string& text() const;
  // The first coded error found along the chain of causes, or nullptr.
  const HelperError* helperError() const;
  Error cause() const;
  // The first payload of type T along the chain of causes, or nullptr.
  template <class T>
  const T* payload() const {
    for (const Error* e = this; *e; e = &e->repCause()) {
      if (const T* p = std::any_cast<T>(&e->repPayload())) return p;
    }
    return nullptr;
  }
  // True when this error, or any error it wraps, is the very same value as `target`.
  bool is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  const Error& repCause() const;
  const std::any& repPayload() const;
  std::shared_ptr<const Rep> rep_;
};

// A value or an error; the value is valid only when there is no error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace qel
