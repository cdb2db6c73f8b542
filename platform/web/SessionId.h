// Web session identifiers: 128 random bits from the operating system's random source, written as
// 'S' followed by 26 base32 characters (A-Z, 2-7). The text is URL-safe, holds only letters and
// digits and starts with a letter, so it also serves as a table name.
#pragma once

#include <string>

namespace dorv {

constexpr std::size_t kSessionIdLength = 27;

// Raises EWebError when the random source fails.
std::string NewSessionId();
// A one-time token for a page's policy: 128 random bits as 26 base32 characters. Raises
// EWebError when the random source fails.
std::string NewNonce();
// True for text of the shape NewSessionId produces.
bool IsSessionIdShape(const std::string& text);

}  // namespace dorv
