// The header block every answer is sent with: the answer headers are added to what a response
// sets, and a response's own policy replaces the default one.
#include <gtest/gtest.h>

#include "platform/web/WebRequest.h"

namespace dorv {
namespace {

TEST(ResponseHeaders, EveryAnswerGetsNosniffAndThePolicyUnlessItHasItsOwn) {
  TWebResponse plain;
  plain.SetContent("KO");
  EXPECT_EQ(ResponseHeaderBlock(plain, 2),
            "Content-Type: text/html; charset=windows-1252\r\nContent-Length: 2\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Security-Policy: default-src 'none'; sandbox\r\n\r\n");

  TWebResponse page;
  page.ContentType = kPlainTextType;
  page.AddHeader("Cache-Control", "no-store");
  page.AddHeader("content-security-policy", "script-src 'nonce-N'");
  page.AddHeader("X-Content-Type-Options", "nosniff");
  EXPECT_EQ(ResponseHeaderBlock(page, 10),
            "Content-Type: text/plain; charset=windows-1252\r\nContent-Length: 10\r\n"
            "Cache-Control: no-store\r\ncontent-security-policy: script-src 'nonce-N'\r\n"
            "X-Content-Type-Options: nosniff\r\n\r\n");

  // A header value from outside cannot smuggle a policy line of its own.
  TWebResponse redirect;
  redirect.SendRedirect("http://x/\r\nContent-Security-Policy: script-src *");
  const std::string block = ResponseHeaderBlock(redirect, 0);
  EXPECT_NE(block.find("Location: http://x/  Content-Security-Policy: script-src *\r\n"),
            std::string::npos);
  EXPECT_NE(block.find("\r\nContent-Security-Policy: default-src 'none'; sandbox\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace dorv
