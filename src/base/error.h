#pragma once
// Errors travel as values: every fallible operation returns Result<T>. The text is what a
// user reads (Russian), built up as "context: cause" by wrap(); the kind survives wrapping
// so callers can still tell a missing file from a broken one.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace dororiruvi {

// Rename: a file's new image was written in full but could not take the old one's place.
enum class ErrorKind { Other, NotFound, Invalid, Timeout, Closed, Rename };

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool is_not_found() const { return kind_ == ErrorKind::NotFound; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// "context: cause", keeping the cause's kind.
inline Error wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  return Error(std::move(text), cause.kind());
}

}  // namespace dororiruvi

// Unwraps a Result or returns its error from the enclosing function.
#define DR_TRY(expr)                                                         \
  ({                                                                         \
    auto&& dr_try_result_ = (expr);                                          \
    if (!dr_try_result_) return ::dororiruvi::fail(std::move(dr_try_result_).error()); \
    std::move(dr_try_result_).value();                                       \
  })

#define DR_TRY_VOID(expr)                                                    \
  do {                                                                       \
    auto&& dr_try_result_ = (expr);                                          \
    if (!dr_try_result_) return ::dororiruvi::fail(std::move(dr_try_result_).error()); \
  } while (0)
