#pragma once
// The exception classes of the component and dataset layers: Exception is an exception with a
// message text; EDatabaseError is what the dataset base and the table components raise for their
// own failures (the engine's error class derives from it).

#include <exception>
#include <string>

namespace dorv {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : Message(std::move(message)) {}
  const char* what() const noexcept override { return Message.c_str(); }

  std::string Message;
};

class EDatabaseError : public Exception {
 public:
  using Exception::Exception;
};

// Raises EDatabaseError with the text.
[[noreturn]] inline void DatabaseError(const std::string& message) { throw EDatabaseError(message); }

}  // namespace dorv
