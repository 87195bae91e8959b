// What a step gives back where one module hands over to another: its value, or why it has
// none. The one form of failing at those boundaries; a program's main turns a failure into
// its message and exit status, and code below it never prints or ends the process itself.
//
//   Result<Workload> r = workload_from_json(j);
//   if (!r) {
//       return r.failure();  // passed on as it is, or with more said: r.failure().prefixed(...)
//   }
//   use(*r);
//
// A failure's message is one line without the program's name: the program that shows it puts
// its name in front ("zalo_compare: ").
#pragma once

#include <optional>
#include <string>
#include <utility>

// Why there is no value, and the exit status a program ends with for it.
struct Failure {
    int status = 1;
    std::string message;

    // The same failure with `context` before its message: "--trace: " + message.
    Failure prefixed(const std::string& context) const { return {status, context + message}; }
};

// A failure with status 1 unless told otherwise.
inline Failure fail(std::string message, int status = 1) {
    return {status, std::move(message)};
}

template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : value_(std::move(value)) {}              // NOLINT: a value is a result
    Result(Failure failure) : failure_(std::move(failure)) {}  // NOLINT: and so is a failure

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }

    // The value; only when ok().
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }

    // The value, or nothing.
    const std::optional<T>& as_optional() const { return value_; }

    // Why there is no value; only when not ok().
    const Failure& failure() const { return failure_; }
    const std::string& message() const { return failure_.message; }
    int status() const { return failure_.status; }

  private:
    std::optional<T> value_;
    Failure failure_;
};

// A step that gives nothing back but whether it was done.
template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Failure failure) : failed_(true), failure_(std::move(failure)) {}  // NOLINT

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }

    const Failure& failure() const { return failure_; }
    const std::string& message() const { return failure_.message; }
    int status() const { return failure_.status; }

  private:
    bool failed_ = false;
    Failure failure_;
};
