// What the comparison tells its user while it works, and where that goes: the program's main
// writes it to standard error, and a test keeps it. No code below main prints; it hands its
// words to the Messages it is given.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "sys/result.h"

// The name that the program's messages start with.
inline constexpr const char* PROGRAM_NAME = "zalo_compare";

class Messages {
  public:
    using Sink = std::function<void(std::string_view text)>;

    explicit Messages(Sink sink) : sink_(std::move(sink)) {}

    // Text as it is, a line or part of one: the runs' progress.
    void progress(std::string_view text) const { sink_(text); }
    // A line of its own, as it is: "workers run on CPU 9".
    void notice(const std::string& line) const { sink_(line + "\n"); }
    // A message from the program: "zalo_compare: " and the message, a line of its own.
    void say(const std::string& message) const {
        sink_(std::string(PROGRAM_NAME) + ": " + message + "\n");
    }
    // A failure's message; its status, for the caller to end with.
    int failed(const Failure& failure) const {
        say(failure.message);
        return failure.status;
    }

  private:
    Sink sink_;
};
