// The program's one way of saying how an operation went: Status for "done,
// or why not", Result<T> for "a value, or why not". The reason is text for
// a person, in UTF-8, worded where the failure was found.
//
// Success never reads as false: there is no conversion to bool, so a caller
// writes `if (!status.ok())` and a test `ASSERT_TRUE(status.ok())`.
#pragma once

#include <cassert>
#include <concepts>
#include <string>
#include <utility>
#include <variant>

namespace dorvane {

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  [[nodiscard]] static Status Failure(std::string reason) { return Status(std::move(reason)); }
  // Worded in a text type of the layer above that says itself in UTF-8
  // (Qt's QString), so that no layer needs a helper of its own.
  template <class Text>
    requires requires(const Text& text) {
      { text.toStdString() } -> std::convertible_to<std::string>;
    }
  [[nodiscard]] static Status Failure(const Text& reason) {
    return Status(reason.toStdString());
  }

  [[nodiscard]] bool ok() const { return !failed_; }
  // Empty on success.
  [[nodiscard]] const std::string& error() const { return reason_; }

 private:
  template <class T>
  friend class Result;
  explicit Status(std::string reason) : failed_(true), reason_(std::move(reason)) {}
  bool failed_ = false;
  std::string reason_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: a value is a success
  Result(Status failure) : state_(std::in_place_index<1>, std::move(failure.reason_)) {  // NOLINT
    assert(!failure.ok());
  }
  [[nodiscard]] static Result Failure(std::string reason) { return Result(Status::Failure(std::move(reason))); }

  [[nodiscard]] bool ok() const { return state_.index() == 0; }
  [[nodiscard]] T& value() & { return std::get<0>(state_); }
  [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }
  [[nodiscard]] T* operator->() { return &value(); }
  [[nodiscard]] const T* operator->() const { return &value(); }
  [[nodiscard]] T& operator*() & { return value(); }
  [[nodiscard]] const T& operator*() const& { return value(); }
  // Empty on success.
  [[nodiscard]] const std::string& error() const {
    static const std::string none;
    return ok() ? none : std::get<1>(state_);
  }
  // The failure alone, to pass on.
  [[nodiscard]] Status status() const { return ok() ? Status() : Status::Failure(error()); }

 private:
  std::variant<T, std::string> state_;
};

}  // namespace dorvane
