// The text helpers of the host server: path normalisation, ranges, dates, entity tags and
// the masking of session identifiers in the access log.
#include <gtest/gtest.h>

#include "host/AccessLog.h"
#include "host/ForwardedFor.h"
#include "host/HttpText.h"

namespace dorv::host {
namespace {

// The result is built from the segments left over: a single dot vanishes, and a double dot takes
// away the name before it. In /DorvGuide/Files/../../../etc/passwd the first two double dots use
// up both names and the third has nothing to remove, so the path is refused rather than held at
// the root. A closing double dot leaves a folder, /a/ and not /a.
TEST(NormaliseUrlPath, ResolvesDotSegmentsAndRefusesClimbingAboveTheRoot) {
  struct TCase {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"/", "/"},
      {"/DorvGuide/", "/DorvGuide/"},
      {"/a//b/./c", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/..", "/a/"},
      {"/a\\..\\..\\b", "/a\\..\\..\\b"},  // one name: a backslash is no separator
      {"/a\\b", "/a\\b"},
      {"/a..b/..c", "/a..b/..c"},
      {"/DorvGuide/Files/../DorvBook.ini", "/DorvGuide/DorvBook.ini"},
      {"/DorvGuide/Files/../../../etc/passwd", nullptr},
      {"/..", nullptr},
      {"relative", nullptr},
      {"", nullptr},
  };
  for (const TCase& c : cases) {
    std::string out;
    bool ok = NormaliseUrlPath(c.in, out);
    if (c.out == nullptr) {
      EXPECT_FALSE(ok) << c.in << " gave " << out;
    } else {
      EXPECT_TRUE(ok) << c.in;
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

// The prefix counts with or without its closing slash, and rest keeps the slash that follows the
// match. /DorvGuideX shares all ten characters of /DorvGuide, but its segment goes on, so it must
// not match.
TEST(MatchPrefix, MatchesWholeSegmentsIgnoringCase) {
  std::string_view rest;
  EXPECT_TRUE(MatchPrefix("/dorvguide/x", "/DorvGuide", &rest));
  EXPECT_EQ(rest, "/x");
  EXPECT_TRUE(MatchPrefix("/DorvGuide", "/DorvGuide/", &rest));
  EXPECT_EQ(rest, "");
  EXPECT_FALSE(MatchPrefix("/DorvGuideX/x", "/DorvGuide", &rest));
  EXPECT_FALSE(MatchPrefix("/Dorv", "/DorvGuide", &rest));
}

// Both ends are inclusive, so the last byte of ten is 9. A suffix of 3 starts at 10 - 3 = 7, one
// of 30 is cut to the whole file, and an end of 100 is cut to 9. A start at 10 or a suffix of 0 is
// well formed but selects no byte, hence unsatisfiable; reversed and multiple ranges are ignored
// instead.
TEST(ParseRange, SingleRangesAgainstATenByteFile) {
  struct TCase {
    const char* header;
    TRangeResult result;
    std::uint64_t first, last;
  } cases[] = {
      {"bytes=0-3", TRangeResult::kSatisfiable, 0, 3},
      {"bytes=7-", TRangeResult::kSatisfiable, 7, 9},
      {"bytes=-3", TRangeResult::kSatisfiable, 7, 9},
      {"bytes=-30", TRangeResult::kSatisfiable, 0, 9},
      {"bytes=5-100", TRangeResult::kSatisfiable, 5, 9},
      {"BYTES = 2-2", TRangeResult::kIgnore, 0, 0},
      {"bytes=10-", TRangeResult::kUnsatisfiable, 0, 0},
      {"bytes=-0", TRangeResult::kUnsatisfiable, 0, 0},
      {"bytes=3-1", TRangeResult::kIgnore, 0, 0},
      {"bytes=0-1,4-5", TRangeResult::kIgnore, 0, 0},
      {"bytes=x-3", TRangeResult::kIgnore, 0, 0},
      {"items=0-3", TRangeResult::kIgnore, 0, 0},
      {"bytes=99999999999999999999999-", TRangeResult::kIgnore, 0, 0},
  };
  for (const TCase& c : cases) {
    TByteRange r;
    EXPECT_EQ(ParseRange(c.header, 10, &r), c.result) << c.header;
    // The zeros in the other rows are fillers, so the bounds are compared for a satisfiable range
    // alone.
    if (c.result == TRangeResult::kSatisfiable) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
  TByteRange r;
  EXPECT_EQ(ParseRange("bytes=0-", 0, &r), TRangeResult::kUnsatisfiable);
}

TEST(HttpDate, ReadsAllThreeFormsAndWritesTheFixedOne) {
  const std::time_t expected = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    // Reset for each form, so that a value left by the form before cannot pass for this one's.
    std::time_t t = 0;
    EXPECT_TRUE(ParseHttpDate(text, &t)) << text;
    EXPECT_EQ(t, expected) << text;
  }
  EXPECT_EQ(FormatHttpDate(expected), "Sun, 06 Nov 1994 08:49:37 GMT");
  std::time_t t = 0;
  // A day of 32 must fail and not roll over into 2 December, and a zone other than GMT must fail
  // and not be read as GMT.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 CET",
                          "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT"})
    EXPECT_FALSE(ParseHttpDate(bad, &t)) << bad;
}

// The last argument turns on weak comparison, in which the W/ mark is disregarded; without it
// W/"a-1" does not match "a-1" although the text is the same. The quotes belong to the tag.
TEST(EtagListMatches, StrongAndWeakComparison) {
  const std::string tag = "\"a-1\"";
  EXPECT_TRUE(EtagListMatches("*", tag, false));
  EXPECT_TRUE(EtagListMatches("\"x\", \"a-1\"", tag, false));
  EXPECT_FALSE(EtagListMatches("W/\"a-1\"", tag, false));
  EXPECT_TRUE(EtagListMatches("W/\"a-1\"", tag, true));
  EXPECT_FALSE(EtagListMatches("\"a-2\"", tag, true));
}

TEST(MaskSecrets, HidesSessionIdentifiersOnly) {
  EXPECT_EQ(MaskSecrets("/DorvGuide/?OPER=SEARCHBOOK&IW_SessionID=abc123&SEARCHSTRING=x"),
            "/DorvGuide/?OPER=SEARCHBOOK&IW_SessionID=-&SEARCHSTRING=x");
  EXPECT_EQ(MaskSecrets("/a?iw_sessionid=zz"), "/a?iw_sessionid=-");
  EXPECT_EQ(MaskSecrets("/a?XSessionID=1&b"), "/a?XSessionID=1&b");
  // A name that merely begins with the session field's must stay as it is, value included: the
  // whole name has to match up to the equals sign.
  const std::string longerName = "/a?" + std::string("IW_SessionID") + "x=1&b";
  EXPECT_EQ(MaskSecrets(longerName), longerName);
  EXPECT_EQ(MaskSecrets("/plain"), "/plain");
  // In a path the identifier is the segment after EXEC and a number, whatever the case of EXEC;
  // what follows the next slash is kept.
  EXPECT_EQ(MaskSecrets("/DorvGuide/EXEC/1/SH5ORYISNSQ"), "/DorvGuide/EXEC/1/-");
  EXPECT_EQ(MaskSecrets("/DorvGuide/exec/12/SH5ORY/more?IW_SessionID=SH5ORY"),
            "/DorvGuide/exec/12/-/more?IW_SessionID=-");
  EXPECT_EQ(MaskSecrets("/DorvGuide/EXEC/1"), "/DorvGuide/EXEC/1");
}

TEST(TrustedProxies, MatchesAddressesAndRanges) {
  TTrustedProxies trusted;
  for (const char* ok : {"10.0.0.0/8", "192.0.2.7", "fd00::/8", "::1", "0.0.0.0/0"})
    EXPECT_TRUE(TTrustedProxies().Add(ok)) << ok;
  for (const char* bad : {"", "nginx", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/x", "::/129",
                          "10.0.0.256", "1.2.3.4/-1"})
    EXPECT_FALSE(TTrustedProxies().Add(bad)) << bad;
  ASSERT_TRUE(trusted.Add("10.0.0.0/8"));
  ASSERT_TRUE(trusted.Add("192.0.2.7"));
  // Twelve bits end in the middle of a byte: they fix the hex digits fd0, so fd0f:1::1 is inside
  // and fd10::1 outside.
  ASSERT_TRUE(trusted.Add("fd00::/12"));
  struct TCase {
    const char* address;
    bool trusted;
  } cases[] = {
      {"10.200.3.4", true},      {"11.0.0.1", false},     {"192.0.2.7", true},
      {"192.0.2.8", false},      {"::ffff:10.9.9.9", true},  // IPv4 seen through a dual stack
      {"fd0f:1::1", true},       {"fd10::1", false},      {"::1", false},
      {"not an address", false}, {"", false},
  };
  for (const TCase& c : cases) EXPECT_EQ(trusted.Contains(c.address), c.trusted) << c.address;
}

TEST(TrustedProxies, TakesTheRightMostUntrustedForwardedEntry) {
  TTrustedProxies trusted;
  ASSERT_TRUE(trusted.Add("127.0.0.1"));
  ASSERT_TRUE(trusted.Add("10.0.0.0/8"));
  struct TCase {
    const char* peer;
    const char* forwardedFor;
    const char* client;
  } cases[] = {
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.5", "203.0.113.5"},
      {"192.0.2.1", "203.0.113.5", "192.0.2.1"},  // an untrusted peer may say anything
      {"127.0.0.1", "6.6.6.6, 203.0.113.5", "203.0.113.5"},  // a client's own entry is ignored
      {"127.0.0.1", "203.0.113.5, 10.0.0.2", "203.0.113.5"},
      {"127.0.0.1", "10.0.0.3,10.0.0.2", "10.0.0.3"},  // all trusted: the farthest
      {"127.0.0.1", " 203.0.113.5 ,, ", "203.0.113.5"},
      {"127.0.0.1", "[2001:db8::1]:4711", "2001:db8::1"},
      {"127.0.0.1", "203.0.113.5:80", "203.0.113.5"},
      {"127.0.0.1", "2001:DB8:0::1", "2001:db8::1"},
      {"127.0.0.1", "unknown", "127.0.0.1"},  // not an address: the last hop that is one
      {"127.0.0.1", "203.0.113.5, unknown, 10.0.0.2", "10.0.0.2"},
      {"127.0.0.1", "\"><script>", "127.0.0.1"},
      {"::ffff:127.0.0.1", "203.0.113.5", "203.0.113.5"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ClientAddress(trusted, c.peer, c.forwardedFor), c.client) << c.forwardedFor;
  // With no proxy configured the header has no say, not even when the peer is loopback.
  EXPECT_EQ(ClientAddress(TTrustedProxies(), "127.0.0.1", "203.0.113.5"), "127.0.0.1");
}

}  // namespace
}  // namespace dorv::host
