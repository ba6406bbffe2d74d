// Errors as values: the text a user or the log sees plus, when it wraps, the cause it came from.
// Callers react to an error by its kind or errno (Is, Errno), never by parsing its text.
// Result<T> is the project's expected-like return type (std::expected is not usable with clang here).
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace velto {

// A kind is identified by the address of a static tag; modules declare their own:
//   inline constexpr ErrorKind kRateLimited{"rate limited"};
struct ErrorKind {
  const char* name;
};

class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const ErrorKind& kind, std::string message) : message_(std::move(message)), kind_(&kind) {}

  // A system call failure: "<what>: <strerror>" carrying the errno for Errno()/IsNotExist().
  static Error FromErrno(std::string_view what, int err);

  // Wraps cause: the message becomes prefix + cause's message ("read config: %w").
  static Error Wrap(std::string_view prefix, Error cause);
  // Wraps cause under a message written in full by the caller (for formats where %w is not last).
  static Error WrapWith(std::string message, Error cause);
  // Same as Wrap but the new error also carries a kind of its own.
  static Error Wrap(const ErrorKind& kind, std::string_view prefix, Error cause);

  const std::string& Message() const noexcept { return message_; }
  const ErrorKind* Kind() const noexcept { return kind_; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const noexcept { return cause_.get(); }

  // True when this error or any cause in its chain has the kind.
  bool Is(const ErrorKind& kind) const noexcept;
  // The first errno found along the chain, 0 when none.
  int Errno() const noexcept;
  bool IsNotExist() const noexcept { return Errno() == ENOENT; }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, Error>, "Result<Error> makes no sense");

 public:
  Result(const T& value) : v_(std::in_place_index<0>, value) {}  // NOLINT(google-explicit-constructor)
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, T> &&
             !std::is_same_v<std::remove_cvref_t<U>, Error> && !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Result<void> Ok() { return {}; }

}  // namespace velto
