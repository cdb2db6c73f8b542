// Errors of the web application framework. EIWException is the framework's own failure;
// EIWDecodeError is raised when request fields carry a malformed escape.
#pragma once

#include <stdexcept>
#include <string>

namespace dorv {

class EIWException : public std::runtime_error {
 public:
  explicit EIWException(const std::string& message) : std::runtime_error(message) {}
};

class EIWDecodeError : public EIWException {
 public:
  explicit EIWDecodeError(const std::string& message) : EIWException(message) {}
};

}  // namespace dorv
