// Errors as values: an immutable chain of messages with optional typed details
// and identities, carried in Result<T> (tl::expected).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace solvane {

// Base of typed error details. Subclass it to let callers classify an error by
// type (As<T>), e.g. a Drive error kind or a local-folder failure.
struct ErrorDetail {
  ErrorDetail() = default;
  ErrorDetail(const ErrorDetail&) = default;
  ErrorDetail& operator=(const ErrorDetail&) = default;
  virtual ~ErrorDetail() = default;
};

// A fixed error value compared by identity (Is). Define them as constexpr
// objects so they exist before any dynamic initialisation:
//   inline constexpr ErrorTag kErrStalled{"stalled"};
struct ErrorTag {
  const char* message;
};

class Error {
 public:
  // A fresh error with its own message and no cause.
  explicit Error(std::string message);
  // The error that stands for a fixed tag; Is(tag) finds it anywhere in a chain.
  explicit Error(const ErrorTag& tag);

  // An error whose message is `message` and which carries `detail` for As<T>.
  static Error WithDetail(std::shared_ptr<const ErrorDetail> detail, std::string message);

  // Wraps this error with context: the message becomes "context: <message>".
  [[nodiscard]] Error Wrap(std::string_view context) const;
  // Wraps with a message of the caller's own (already containing this error's
  // text where it wants it); the chain still reaches this error.
  [[nodiscard]] Error WrapAs(std::string message) const;
  // Wraps keeping the message and attaching a detail (for classification only).
  [[nodiscard]] Error Attach(std::shared_ptr<const ErrorDetail> detail) const;

  [[nodiscard]] const std::string& message() const;
  // The next error in the chain, or nullptr at its end.
  [[nodiscard]] const Error* cause() const;

  // True when some link of the chain is `tag`, or is the same error value as `other`.
  [[nodiscard]] bool Is(const ErrorTag& tag) const;
  [[nodiscard]] bool Is(const Error& other) const;

  // The nearest detail of type T in the chain, or nullptr.
  template <class T>
  [[nodiscard]] const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const auto* d = dynamic_cast<const T*>(e->detail())) return d;
    }
    return nullptr;
  }

 private:
  struct Node;
  [[nodiscard]] const ErrorDetail* detail() const;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> Fail(const ErrorTag& tag) { return tl::unexpected<Error>(Error(tag)); }
inline Status Ok() { return {}; }

}  // namespace solvane

// Returns the error of a Status/Result expression from the enclosing function.
#define SOLVANE_TRY(expr)                                  \
  do {                                                     \
    auto solvane_try_result_ = (expr);                     \
    if (!solvane_try_result_) {                            \
      return ::solvane::Fail(solvane_try_result_.error()); \
    }                                                      \
  } while (false)
