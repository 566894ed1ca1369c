#pragma once
#include <expected>
#include <string>
#include <utility>

namespace common {

// Conditions that callers test for; the message carries the detail.
enum class ErrorKind {
  kNone,
  kNotFound,            // "record not found"
  kIncompatibleSchema,  // the database holds a schema this program can't take
  kForeignDatabase,     // the database belongs to another product
  kInvalidInput,        // the caller sent a value the store refuses (a text over its length, ...)
  kPointsZeroDelta,
  kPointsMemberMissing,
  kPointsRulesInvalid,
  kPointsLedgerMissing,
  kPointsAlreadyRevoked,
  kPointsSamePlayer,
  kPointsSeasonInvalid,
  kPointsLevelInvalid,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone) : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind k) const { return kind_ == k; }

  // Adds context in front of the message; the kind stays recognisable.
  Error Wrap(std::string_view prefix) const { return Error(std::string(prefix) + message_, kind_); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kNone) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status Ok() { return {}; }

}  // namespace common
