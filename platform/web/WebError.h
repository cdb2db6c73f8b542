// Errors of the web application framework. EWebError is the framework's own failure;
// EWebDecodeError is raised when request fields carry a malformed escape.
#pragma once

#include <stdexcept>
#include <string>

namespace dorv {

class EWebError : public std::runtime_error {
 public:
  explicit EWebError(const std::string& message) : std::runtime_error(message) {}
};

class EWebDecodeError : public EWebError {
 public:
  explicit EWebDecodeError(const std::string& message) : EWebError(message) {}
};

}  // namespace dorv
