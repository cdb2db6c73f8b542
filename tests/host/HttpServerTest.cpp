// dorvbook-server as a client sees it: a real server process over a temporary installation
// with the test module, spoken to over raw sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <thread>

#include "tests/host/ServerHarness.h"

namespace dorv::host::test {
namespace {

using namespace std::chrono_literals;

// A fresh site folder and a fresh server process stand behind each test that uses this fixture, so
// nothing one test does to the files or connections reaches the next. Tests that need other start
// options, or that end the server themselves, build their own TSite and TServer instead and use
// plain TEST.
class HostServer : public ::testing::Test {
 protected:
  // The files and links are in place before the server starts. A failed start is a fatal failure,
  // which makes gtest skip the test body, so tests can use Port() without checking the server
  // again.
  void SetUp() override {
    // Ten bytes whose value equals their offset, so the range tests can read the expected slice
    // straight from the positions: bytes 7 to 9 are "789".
    site_.WriteFile("files/book/a.txt", "0123456789");
    site_.WriteFile("files/page.html", "<html>page</html>");
    // The key's value is a marker: tests search response bodies for "do-not-serve" to show that
    // the settings never leak. The .err file's "earlier failure" serves the same purpose.
    site_.WriteFile("DorvBook.ini", "[secret]\nkey=do-not-serve\n");
    site_.WriteFile("TestExtension.err", "Error: earlier failure\r\n");
    // Two links that sit inside the served folder but lead out of it, one to a system directory
    // and one to the settings file beside the folder. A check on the request path alone would let
    // both through, as neither target needs "..".
    std::filesystem::create_directory_symlink("/etc", site_.Folder() + "/files/outside");
    std::filesystem::create_symlink(site_.Folder() + "/DorvBook.ini",
                                    site_.Folder() + "/files/settings.txt");
    // The body limit is set to 1024 bytes here, which is what the 1024 and 1025 byte bodies of
    // RefusesBodiesOverTheLimit rely on.
    ASSERT_TRUE(server_.Start(site_, {"--max-body", "1K"})) << server_.Stderr();
  }

  int Port() const { return server_.Port(); }

  // Declared before the server, so it is destroyed after it: members go in reverse order.
  TSite site_;
  TServer server_;
};

// Requests the same file under two spellings and compares the validators as well as the body.
// Prefix, folder and file name are matched without regard to case.
TEST_F(HostServer, ServesStaticFilesIgnoringCaseWithValidators) {
  THttpResponse r = Request(Port(), "GET", "/DorvGuide/Files/book/a.txt");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.Header("accept-ranges"), "bytes");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=windows-1252");
  EXPECT_FALSE(r.Header("etag").empty());
  EXPECT_FALSE(r.Header("last-modified").empty());

  THttpResponse upper = Request(Port(), "GET", "/dorvguide/FILES/Book/A.TXT");
  EXPECT_EQ(upper.status, 200);
  EXPECT_EQ(upper.body, "0123456789");
  // Both spellings must give one entity tag, otherwise a client that revalidates under the other
  // spelling would fetch the file again.
  EXPECT_EQ(upper.Header("etag"), r.Header("etag"));

  // HEAD declares the length GET would send: "<html>page</html>" is 6 + 4 + 7 = 17 bytes.
  THttpResponse head = Request(Port(), "HEAD", "/DorvGuide/Files/page.html");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "17");
  EXPECT_EQ(head.Header("content-type"), "text/html; charset=utf-8");
}

TEST_F(HostServer, AnswersRangeRequests) {
  const std::string target = "/DorvGuide/Files/book/a.txt";
  // The tag is taken from the running server because the If-Range row must quote the current one
  // to have its range honoured.
  const std::string etag = Request(Port(), "GET", target).Header("etag");
  // An empty contentRange means the answer carries no such header. With 10 bytes, "-2" means the
  // last two and starts at 10 - 2 = 8, while "10-" starts one past the last offset, 9, and so
  // gives 416 with only the total. A request for two ranges, or one whose If-Range tag no longer
  // matches, falls back to the whole file with 200.
  struct TCase {
    std::string headers;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"Range: bytes=0-3\r\n", 206, "0123", "bytes 0-3/10"},
      {"Range: bytes=7-\r\n", 206, "789", "bytes 7-9/10"},
      {"Range: bytes=-2\r\n", 206, "89", "bytes 8-9/10"},
      {"Range: bytes=10-\r\n", 416, "", "bytes */10"},
      {"Range: bytes=0-1,4-5\r\n", 200, "0123456789", ""},
      {"Range: bytes=2-3\r\nIf-Range: " + etag + "\r\n", 206, "23", "bytes 2-3/10"},
      {"Range: bytes=2-3\r\nIf-Range: \"stale\"\r\n", 200, "0123456789", ""},
  };
  for (const TCase& c : cases) {
    THttpResponse r = Request(Port(), "GET", target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers;
    EXPECT_EQ(r.body, c.body) << c.headers;
    EXPECT_EQ(r.Header("content-range"), c.contentRange) << c.headers;
  }
}

TEST_F(HostServer, AnswersConditionalRequests) {
  const std::string target = "/DorvGuide/Files/book/a.txt";
  THttpResponse first = Request(Port(), "GET", target);
  const std::string etag = first.Header("etag");
  const std::string modified = first.Header("last-modified");
  // The validators come from the first answer, so the matching rows stay right whatever time the
  // file was written. The file is created in SetUp, long after the year 2000, so that date counts
  // as "modified since" in one row and fails If-Unmodified-Since in another. A date that can't be
  // parsed is ignored, and a W/ prefix does not stop If-None-Match from matching.
  struct TCase {
    std::string headers;
    int status;
  } cases[] = {
      {"If-None-Match: " + etag + "\r\n", 304},
      {"If-None-Match: \"other\", W/" + etag + "\r\n", 304},
      {"If-None-Match: \"other\"\r\n", 200},
      {"If-Modified-Since: " + modified + "\r\n", 304},
      {"If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n", 200},
      {"If-Modified-Since: not a date\r\n", 200},
      // If-None-Match wins over If-Modified-Since.
      {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified + "\r\n", 200},
      {"If-Match: \"other\"\r\n", 412},
      {"If-Match: " + etag + "\r\n", 200},
      {"If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n", 412},
  };
  for (const TCase& c : cases) {
    THttpResponse r = Request(Port(), "GET", target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers;
    // A 304 has to come without a body, yet repeat the tag, so that the client knows which stored
    // copy it may keep using.
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Header("etag"), etag);
    }
  }
}

TEST_F(HostServer, NeverServesAnythingOutsideTheFilesFolder) {
  // Climbing is tried plainly, with encoded dots and with encoded slashes. The first target is two
  // levels deep and climbs three, which takes it above the root: 403. An encoded NUL is malformed
  // and gives 400, while a missing file inside the folder is an ordinary 404.
  struct TCase {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/DorvGuide/Files/../../../etc/passwd", 403},
      {"GET", "/DorvGuide/Files/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 403},
      {"GET", "/DorvGuide/Files/..%2f..%2f..%2fetc%2fpasswd", 403},
      {"GET", "/DorvGuide/Files/outside/passwd", 403},  // link out of the folder
      {"GET", "/DorvGuide/Files/settings.txt", 403},    // link to the module's settings
      {"GET", "/DorvGuide/Files/book", 403},            // no directory listings
      {"GET", "/DorvGuide/Files/", 403},
      {"GET", "/DorvGuide/Files/book/missing.txt", 404},
      {"GET", "/DorvGuide/Files/book/a.txt%00.html", 400},
      {"GET", "*", 400},
      {"GET", "/elsewhere/DorvBook.ini", 404},
      {"GET", "/DorvBook.ini", 404},
      {"POST", "/DorvGuide/Files/book/a.txt", 405},
  };
  for (const TCase& c : cases) {
    THttpResponse r = Request(Port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    // The body is searched as well as the status, since an error page that quoted the file would
    // pass a check on the code alone.
    EXPECT_EQ(r.body.find("do-not-serve"), std::string::npos) << c.target;
    // "root:" is text an ordinary /etc/passwd contains, so its absence shows that neither the ".."
    // paths nor the link delivered that file.
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << c.target;
  }
  // Paths that normalise to the module's own files reach the module, not the file system.
  for (const char* target : {"/DorvGuide/Files/../DorvBook.ini", "/DorvGuide/TestExtension.so",
                             "/DorvGuide/TestExtension.err"}) {
    THttpResponse r = Request(Port(), "GET", target);
    // The x-module header marks an answer as the test module's own, which is how these requests
    // are told apart from static files. The first target climbs only one level, from Files back to
    // /DorvGuide, so it stays under the prefix and is passed on.
    EXPECT_EQ(r.Header("x-module"), "test") << target;
    EXPECT_EQ(r.body.find("do-not-serve"), std::string::npos) << target;
    EXPECT_EQ(r.body.find("earlier failure"), std::string::npos) << target;
  }
  // The bare root belongs to neither the module nor the files; it redirects to the prefix.
  THttpResponse root = Request(Port(), "GET", "/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.Header("location"), "/DorvGuide/");
}

TEST_F(HostServer, RefusesBodiesOverTheLimit) {
  // Exactly the limit is still accepted. The echo answer is the body's length, a colon and the
  // body, so a truncated or padded body would show.
  THttpResponse ok = Request(Port(), "POST", "/DorvGuide/echo", "", std::string(1024, 'b'));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "1024:" + std::string(1024, 'b'));

  // One byte more, with the length declared up front, is refused.
  THttpResponse declared = Request(Port(), "POST", "/DorvGuide/echo", "", std::string(1025, 'b'));
  EXPECT_EQ(declared.status, 413);

  // A chunked body gives no length up front; it is refused once it passes the limit.
  TClient client(Port());
  // 600 bytes is under the limit for a single chunk; the running total is what crosses it, at 1200
  // with the second chunk.
  std::string chunk(600, 'c');
  std::string req =
      "POST /DorvGuide/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 258 is 2 * 256 + 5 * 16 + 8 = 600, the size of the chunk string.
  // Changing one means changing the other.
  for (int i = 0; i < 3; ++i) req += "258\r\n" + chunk + "\r\n";
  req += "0\r\n\r\n";
  ASSERT_TRUE(client.Send(req));
  THttpResponse chunked = client.Receive();
  EXPECT_EQ(chunked.status, 413);
  // The refusal also announces the end of the connection, so no later request is expected after a
  // body that was turned away.
  EXPECT_EQ(chunked.Header("connection"), "close");
}

TEST_F(HostServer, RefusesOversizedHeaders) {
  // A single field of 40000 bytes exceeds what the server accepts for headers and gets its own
  // status, 431, instead of a plain 400.
  THttpResponse r =
      Request(Port(), "GET", "/DorvGuide/sync", "X-Big: " + std::string(40000, 'h') + "\r\n");
  EXPECT_EQ(r.status, 431);
  // The refusal affects only that request; the next one is served as usual.
  EXPECT_EQ(Request(Port(), "GET", "/DorvGuide/sync").status, 200);
}

// A request whose framing a proxy in front could read differently is refused and its
// connection closed, so whatever follows it on the stream is never read as a request.
TEST_F(HostServer, FramesRequestBodiesStrictly) {
  // Left open after the Host line, so each case can add its own framing fields and the blank line
  // that ends them.
  const std::string post = "POST /DorvGuide/echo HTTP/1.1\r\nHost: x\r\n";
  // Fifteen bytes on the wire that decode to "hello", which the echo answers as "5:hello".
  const std::string chunked = "5\r\nhello\r\n0\r\n\r\n";
  // Sent straight after each case as a probe. It is answered only if the server ends the case's
  // body at the right byte and keeps the connection.
  const std::string next = "GET /DorvGuide/sync HTTP/1.1\r\nHost: x\r\n\r\n";
  // The refused cases are ones where two readers could disagree about where the body ends. With
  // lengths 5 and 40, the first puts the probe right after "hello", while the second swallows 35
  // bytes of it as body. With a length of 40 beside chunked, the chunks end after 15 bytes and the
  // other 25 would come out of the probe. Harmless variants, such as a repeated equal length or
  // bare LF after header lines, are accepted.
  struct TCase {
    const char* what;
    std::string request;
    int status;
    const char* body;  // expected body, or nullptr to skip the check
    bool closes;       // else the next request on the connection is answered
  } cases[] = {
      {"two different lengths", post + "Content-Length: 5\r\nContent-Length: 40\r\n\r\nhello", 400,
       nullptr, true},
      {"the same length twice", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 200,
       "5:hello", false},
      {"a length beside chunked",
       post + "Content-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 400, nullptr,
       true},
      {"a folded length (obs-fold)",
       "POST /DorvGuide/Files/a.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 57\r\n 0\r\n\r\n", 400,
       nullptr, true},
      {"a folded header", post + "X-A: a\r\n\tb\r\nContent-Length: 0\r\n\r\n", 400, nullptr, true},
      {"NUL in a value", post + std::string("X-A: a\0b\r\nContent-Length: 0\r\n\r\n", 29), 400,
       nullptr, true},
      {"a control byte in a value",
       post + "X-A: a\x01"
              "b\r\nContent-Length: 0\r\n\r\n",
       400, nullptr, true},
      {"a bare CR in a value", post + "X-A: a\rb\r\nContent-Length: 0\r\n\r\n", 400, nullptr, true},
      {"a line without a colon", post + "Content-Length 0\r\n\r\n", 400, nullptr, true},
      {"a length with a letter", post + "Content-Length: 5x\r\n\r\nhello", 400, nullptr, true},
      {"a length with a sign", post + "Content-Length: +5\r\n\r\nhello", 400, nullptr, true},
      {"a list of lengths", post + "Content-Length: 5, 5\r\n\r\nhello", 400, nullptr, true},
      {"a length that overflows", post + "Content-Length: 99999999999999999999999\r\n\r\nhello",
       400, nullptr, true},
      {"bare LF after a chunk size",
       post + "Transfer-Encoding: chunked\r\n\r\n5\nhello\r\n0\r\n\r\n", 400, nullptr, true},
      {"bare LF after chunk data", post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\n0\n\n",
       400, nullptr, true},
      {"bare LF ending the trailers",
       post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\n", 400, nullptr, true},
      {"chunked alone", post + "Transfer-Encoding: chunked\r\n\r\n" + chunked, 200, "5:hello",
       false},
      {"chunk extensions and a trailer",
       post + "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", 200,
       "5:hello", false},
      {"bare LF ending header lines",
       "POST /DorvGuide/echo HTTP/1.1\nHost: x\nContent-Length: 2\n\nhi", 200, "2:hi", false},
      {"chunked in an HTTP/1.0 request",
       "POST /DorvGuide/echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
       "chunked\r\n\r\n" +
           chunked,
       200, "5:hello", true},
      {"space before the colon",
       post + "Transfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\n" + chunked, 400, nullptr,
       true},
      {"space in a field name", post + "Content Length: 3\r\n\r\nabc", 400, nullptr, true},
      {"unknown transfer coding", post + "Transfer-Encoding: gzip\r\n\r\nabc", 501, nullptr, true},
      {"unknown coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked,
       501, nullptr, true},
      {"chunked twice",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 400,
       nullptr, true},
      {"HTTP/1.1 without Host", "GET /DorvGuide/sync HTTP/1.1\r\n\r\n", 400, nullptr, true},
      {"two Host fields", "GET /DorvGuide/sync HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400,
       nullptr, true},
      {"HTTP/1.0 without Host", "GET /DorvGuide/sync HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       200, nullptr, false},
      {"a space inside the target", "GET /DorvGuide/sync x HTTP/1.1\r\nHost: x\r\n\r\n", 400,
       nullptr, true},
  };
  for (const TCase& c : cases) {
    // A new connection for each case, since many of them end with the server closing it.
    TClient client(Port(), 5);
    // Case and probe go out in one send, so the probe is already on its way when the server
    // decides about the case. Sending it later would not show whether leftover bytes are read as a
    // request.
    ASSERT_TRUE(client.Send(c.request + next)) << c.what;
    THttpResponse r = client.Receive();
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
    // Closing is checked apart from the status: the chunked HTTP/1.0 case is answered with 200 and
    // still closes, although it asks for keep-alive.
    if (c.closes) {
      EXPECT_EQ(r.Header("connection"), "close") << c.what;
      std::string rest;
      // Reads on until the server ends the stream. Whatever is collected here would be a second
      // answer.
      EXPECT_TRUE(client.ReadToClose(&rest)) << c.what;
      EXPECT_EQ(rest, "") << c.what;  // one answer: the smuggled request got none
    } else {
      EXPECT_NE(r.Header("connection"), "close") << c.what;
      // This second answer belongs to the probe. It shows that the body just read ended exactly
      // where the probe began.
      EXPECT_EQ(client.Receive().status, 200) << c.what;
    }
  }
}

// Every request of a kept-alive connection is read as strictly as the first, whether it came
// with the one before it or after that one's answer, and whatever the library was doing then.
TEST_F(HostServer, FramesLaterRequestsOnAConnectionStrictlyToo) {
  const std::string next = "GET /DorvGuide/sync HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /DorvGuide/echo HTTP/1.1\r\nHost: x\r\n";
  // Each of these carries a framing fault that the previous test covers for the first request on a
  // connection: a folded length, a NUL, a length beside chunked, and a bare LF after a chunk size.
  const std::string refused[] = {
      post + "Content-Length: 57\r\n 0\r\n\r\n",
      post + std::string("X-A: \0\r\nContent-Length: 0\r\n\r\n", 27),
      post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      post + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n3\nabc\r\n0\r\n\r\n",
  };
  // Three states the connection can be in before the bad request: answered at once by the module,
  // answered about 100 ms later from a pending request, and after a request with a body. With 4
  // bad requests and both ways of sending, that makes 24 connections.
  const std::string first[] = {
      "GET /DorvGuide/sync HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /DorvGuide/pending?ms=100 HTTP/1.1\r\nHost: x\r\n\r\n",
      post + "Content-Length: 2\r\n\r\nhi",
  };
  for (const std::string& bad : refused) {
    for (const std::string& good : first) {
      for (bool pipelined : {true, false}) {
        // Bad requests share the same opening, so the label skips it and shows the first 30 bytes
        // that differ.
        const std::string what = bad.substr(post.size(), 30) +
                                 (pipelined ? " pipelined after " : " after ") + good.substr(0, 30);
        TClient client(Port(), 5);
        if (pipelined) {
          // All three requests are sent together, so with the pending one in front the bad bytes
          // can already be waiting while its answer is still being prepared.
          ASSERT_TRUE(client.Send(good + bad + next)) << what;
          EXPECT_EQ(client.Receive().status, 200) << what;
        } else {
          // Here the good answer is read in full before the bad request is sent, so the server
          // meets it on a connection that has gone back to waiting.
          ASSERT_TRUE(client.Send(good)) << what;
          EXPECT_EQ(client.Receive().status, 200) << what;
          ASSERT_TRUE(client.Send(bad + next)) << what;
        }
        // The second answer on this connection; the good request's answer was taken above in both
        // branches, so the refusal can't be confused with it.
        THttpResponse r = client.Receive();
        EXPECT_EQ(r.status, 400) << what;
        EXPECT_EQ(r.Header("connection"), "close") << what;
        EXPECT_EQ(r.body, "400 Bad Request\n") << what;
        std::string rest;
        EXPECT_TRUE(client.ReadToClose(&rest)) << what;
        // Nothing after the 400 means that the valid request sent behind the bad one was not
        // answered.
        EXPECT_EQ(rest, "") << what;
      }
    }
  }
}

TEST_F(HostServer, BridgesSynchronousModuleAnswers) {
  // The query holds an encoded space to show that it reaches the module undecoded, as "%20x". The
  // path the module sees is what follows the prefix, and the prefix is given separately as the
  // script name.
  THttpResponse sync = Request(Port(), "GET", "/DorvGuide/sync?a=1&b=%20x");
  ASSERT_EQ(sync.status, 200);
  EXPECT_EQ(sync.Header("x-module"), "test");
  EXPECT_EQ(sync.Header("content-type"), "text/plain");
  EXPECT_EQ(sync.body, "method=GET\npath=/sync\nquery=a=1&b=%20x\nscript=/DorvGuide\n");

  // HEAD: the module leaves the body out and the length it declares is the one sent.
  THttpResponse head = Request(Port(), "HEAD", "/DorvGuide/var?SCRIPT_NAME");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), "10");  // "/DorvGuide"
  EXPECT_EQ(head.body, "");

  // The status, a header field and the body the module chose all have to arrive; 201 is used
  // because a server that ignored the module's status would say 200.
  THttpResponse legacy = Request(Port(), "GET", "/DorvGuide/legacy");
  EXPECT_EQ(legacy.status, 201);
  EXPECT_EQ(legacy.Header("x-legacy"), "yes");
  EXPECT_EQ(legacy.body, "head-tail");

  THttpResponse plain = Request(Port(), "GET", "/DorvGuide/plain");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "<p>plain</p>");

  // The module's redirect target names another host and must reach the client unchanged.
  THttpResponse redirect = Request(Port(), "GET", "/DorvGuide/redirect");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.Header("location"), "http://guides.example/guides");

  // A module that reports an error still gives the client a complete answer, with 500.
  EXPECT_EQ(Request(Port(), "GET", "/DorvGuide/error").status, 500);
}

TEST_F(HostServer, GivesTheModuleItsServerVariables) {
  // The port differs from run to run, so the expected SERVER_PORT is read from the running server.
  const std::string port = std::to_string(Port());
  // An HTTP_ name is matched without regard to case but as a whole: dropping the last letter finds
  // nothing, and so does writing hyphens for the underscores. HEADER_ takes the field's name with
  // its hyphens. "(unknown)" is what the test module answers when a variable has no value. The
  // folder is expected in canonical form, with links resolved and a closing slash.
  struct TCase {
    std::string name, expected;
  } cases[] = {
      {"REQUEST_METHOD", "GET"},
      {"SCRIPT_NAME", "/DorvGuide"},
      {"PATH_INFO", "/var"},
      {"URL", "/DorvGuide/var"},
      {"SERVER_PORT", port},
      {"SERVER_NAME", "127.0.0.1"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"HTTPS", "off"},
      {"HTTP_X_CUSTOM_THING", "value 1, value 2"},
      {"http_x_Custom_thing", "value 1, value 2"},
      {"HTTP_X-CUSTOM-THING", "(unknown)"},
      {"HTTP_X_CUSTOM_THIN", "(unknown)"},
      {"HEADER_X-Custom-Thing", "value 1, value 2"},
      {"APPL_PHYSICAL_PATH", std::filesystem::canonical(site_.Folder()).string() + "/"},
      {"NO_SUCH_VARIABLE", "(unknown)"},
      {"HTTP_MISSING", "(unknown)"},
  };
  for (const TCase& c : cases) {
    // The field is sent twice, and the module must see both values in order, joined by a comma and
    // a space.
    THttpResponse r = Request(Port(), "GET", "/DorvGuide/var?" + c.name,
                              "X-Custom-Thing: value 1\r\nX-Custom-Thing: value 2\r\n");
    EXPECT_EQ(r.body, c.expected) << c.name;
  }
  // ALL_HTTP lists the request's fields one to a line, each as its variable name, a colon and the
  // value.
  THttpResponse all = Request(Port(), "GET", "/DorvGuide/var?ALL_HTTP", "X-Custom-Thing: v\r\n");
  EXPECT_NE(all.body.find("HTTP_X_CUSTOM_THING:v\n"), std::string::npos) << all.body;
}

// CLIENT_GROUP names the client to the module: the peer, or behind a trusted proxy the
// forwarded client; IPv6 by its /64. No header sets it.
TEST(HostServerClientGroup, NamesThePeerOrTheForwardedClient) {
  TSite site;
  // The header block is left open on purpose: each case's fields and the closing blank line are
  // added when it is sent.
  const std::string ask =
      "GET /DorvGuide/var?CLIENT_GROUP HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  struct TCase {
    const char* what;
    std::vector<std::string> args;
    std::string address;
    std::string headers;
    std::string group;
  } cases[] = {
      {"IPv4 loopback", {}, "127.0.0.1", "", "127.0.0.1"},
      {"IPv6 loopback", {"--bind", "::1"}, "::1", "", "0:0:0:0::/64"},
      {"a forged header from an untrusted peer",
       {},
       "127.0.0.1",
       "X-Forwarded-For: 198.51.100.7\r\nClient-Group: 203.0.113.9\r\nCLIENT_GROUP: "
       "203.0.113.9\r\n",
       "127.0.0.1"},
      {"an untrusted peer beside a trusted range",
       {"--trusted-proxy", "10.0.0.0/8"},
       "127.0.0.1",
       "X-Forwarded-For: 198.51.100.7\r\n",
       "127.0.0.1"},
      {"an IPv4 client behind a trusted proxy",
       {"--trusted-proxy", "127.0.0.1"},
       "127.0.0.1",
       "X-Forwarded-For: 203.0.113.5, 198.51.100.7\r\n",
       "198.51.100.7"},
      {"an IPv6 client behind a trusted proxy",
       {"--trusted-proxy", "127.0.0.1"},
       "127.0.0.1",
       "X-Forwarded-For: 2001:DB8:0:1:aa::7\r\n",
       "2001:db8:0:1::/64"},
      {"an IPv4-mapped client behind a trusted proxy",
       {"--trusted-proxy", "127.0.0.1"},
       "127.0.0.1",
       "X-Forwarded-For: [::ffff:192.0.2.44]:5000\r\n",
       "192.0.2.44"},
      {"a trusted hop between",
       {"--trusted-proxy", "127.0.0.1", "--trusted-proxy", "10.0.0.0/8"},
       "127.0.0.1",
       "X-Forwarded-For: 198.51.100.7, 10.1.1.1\r\n",
       "198.51.100.7"},
      {"a malformed entry",
       {"--trusted-proxy", "127.0.0.1"},
       "127.0.0.1",
       "X-Forwarded-For: 198.51.100.7, unknown\r\n",
       "127.0.0.1"},
  };
  for (const TCase& c : cases) {
    // Proxies and the bind address are start options, so each case needs a server of its own; the
    // site can be shared.
    TServer server;
    ASSERT_TRUE(server.Start(site, c.args)) << server.Stderr();
    // The client has to use the case's address, as the IPv6 server listens on ::1 only.
    TClient client(server.Port(), 5, c.address);
    ASSERT_TRUE(client.Connected()) << c.what;
    ASSERT_TRUE(client.Send(ask + c.headers + "\r\n")) << c.what;
    THttpResponse r = client.Receive();
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.body, c.group) << c.what;
  }
}

TEST_F(HostServer, PendingRequestsDoNotHoldTheIoThreads) {
  // One I/O thread: a request answered while another one is pending proves the thread was free.
  TSite site;
  TServer server;
  // The local server replaces the fixture's here, because only one with a single I/O thread can
  // show that the thread is not held.
  ASSERT_TRUE(server.Start(site, {"--threads", "1"})) << server.Stderr();
  // Runs on a thread of its own so that this one can send a second request while the first is
  // unanswered.
  auto slow = std::async(std::launch::async, [&] {
    return Request(server.Port(), "GET", "/DorvGuide/pending?ms=3000");
  });
  // Gives the slow request time to reach the module first. Without the pause the fast one might be
  // served before it, and the test would prove nothing.
  std::this_thread::sleep_for(200ms);
  THttpResponse fast = Request(server.Port(), "GET", "/DorvGuide/sync");
  EXPECT_EQ(fast.status, 200);
  // Asks without waiting whether the slow request is still open. The 3000 ms it takes leave a wide
  // margin over the 200 ms pause.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the pending answer came first";
  THttpResponse pending = slow.get();
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body, "pending done after 3000 ms");

  // Completed on another thread before HttpExtensionProc returned.
  THttpResponse early = Request(server.Port(), "GET", "/DorvGuide/early");
  EXPECT_EQ(early.status, 200);
  EXPECT_EQ(early.body, "early done");
}

TEST_F(HostServer, KeepsConnectionsAliveAcrossModuleAndFileAnswers) {
  // One client for the whole loop: a connection closed after one kind of answer makes the next
  // Send or Receive fail.
  TClient client(Port());
  for (const char* target : {"/DorvGuide/sync", "/DorvGuide/pending?ms=10",
                             "/DorvGuide/Files/book/a.txt", "/DorvGuide/early"}) {
    // No Connection field is sent, as HTTP/1.1 keeps connections open unless told otherwise.
    ASSERT_TRUE(client.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    THttpResponse r = client.Receive();
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_NE(r.Header("connection"), "close") << target;
  }
}

// Bytes that cannot begin a request line are answered at once, not met with silence until
// the time-out; what can still become one is waited for.
TEST_F(HostServer, AnswersUnreadableRequestLinesAtOnce) {
  // The greeting is built with an explicit length because it contains NUL bytes, at which a plain
  // literal would end. The last row is a valid beginning, so the server can refuse it only once
  // the client has ended its side; that is what finish is for.
  struct TCase {
    const char* what;
    std::string bytes;
    bool finish;  // the client then ends its side of the stream
  } refused[] = {
      {"one word", "HELLO\r\n\r\n", false},
      {"a TLS greeting on the plain port", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03", 10),
       false},
      {"no version", "GET /DorvGuide/sync\r\n\r\n", false},
      {"a word after the version", "GET /DorvGuide/sync HTTP/1.1 x\r\nHost: x\r\n\r\n", false},
      {"a bare carriage return", "GET /DorvGuide/sync HTTP/1.1\rHost: x\r\n\r\n", false},
      {"a control character in the target", "GET /Dorv\x01Guide HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {"the line cut short", "GET /DorvGuide/sy", true},
  };
  for (const TCase& c : refused) {
    TClient client(Port(), 5);
    ASSERT_TRUE(client.Send(c.bytes)) << c.what;
    // Without this the cut line would simply be waited for, as more bytes could still complete it.
    if (c.finish) client.FinishSending();
    THttpResponse r = client.Receive();
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.Header("connection"), "close") << c.what;
    EXPECT_EQ(r.body, "400 Bad Request\n") << c.what;
    EXPECT_TRUE(client.WaitClosed()) << c.what;
  }

  // An empty line before the request, and a request line arriving a few bytes at a time.
  TClient early(Port(), 5);
  // The leading empty line is skipped and does not count as an unreadable request line.
  ASSERT_TRUE(early.Send("\r\nGET /DorvGuide/sync HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(early.Receive().status, 200);
  TClient slow(Port(), 5);
  const std::string request = "GET /DorvGuide/sync HTTP/1.1\r\nHost: x\r\n\r\n";
  // The 41 bytes go out as five pieces of 7 and one of 6. The first, "GET /Do", is incomplete but
  // could still become a valid line, so the server must not refuse it.
  for (std::size_t i = 0; i < request.size(); i += 7) {
    ASSERT_TRUE(slow.Send(request.substr(i, 7)));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(slow.Receive().status, 200);
}

// The per-address limit keeps one client from holding every connection, but a proxy and
// loopback carry many clients each: they are not limited.
TEST(HostServerLimits, LimitsConnectionsPerAddressButNotLoopbackOrTrustedProxies) {
  const std::string other = OtherLocalAddress();
  if (other.empty()) GTEST_SKIP() << "no address other than loopback";
  const std::string get = "GET /DorvGuide/sync HTTP/1.1\r\nHost: x\r\n\r\n";
  // The same address appears with and without being a trusted proxy, alone and as a /32 range, so
  // that only the option can explain the difference. Loopback is exempt with no option at all.
  struct TCase {
    std::string address;
    std::vector<std::string> extra;
    bool limited;
  } cases[] = {
      {other, {}, true},
      {other, {"--trusted-proxy", other}, false},
      {other, {"--trusted-proxy", other + "/32", "--trusted-proxy", "10.0.0.0/8"}, false},
      {"127.0.0.1", {}, false},
  };
  for (const TCase& c : cases) {
    TSite site;
    TServer server;
    std::vector<std::string> args = {"--bind", c.address, "--per-address-limit", "2"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ASSERT_TRUE(server.Start(site, args)) << server.Stderr();
    // Both allowed connections are in use (answered) before the third one knocks.
    TClient a(server.Port(), 5, c.address), b(server.Port(), 5, c.address);
    // Reading both answers makes sure that the server has counted these connections. They stay
    // open, since a and b live until the end of the case.
    for (TClient* client : {&a, &b}) {
      ASSERT_TRUE(client->Send(get));
      EXPECT_EQ(client->Receive().status, 200) << c.address;
    }
    {
      // Lives in a block of its own, so this connection is gone before the limit is tested again
      // below.
      TClient third(server.Port(), 5, c.address);
      ASSERT_TRUE(third.Send(get));
      THttpResponse r = third.Receive();
      if (c.limited) {
        EXPECT_EQ(r.status, 503) << c.address;
        EXPECT_EQ(r.Header("connection"), "close");
        EXPECT_EQ(r.body, "503 Service Unavailable: too many connections from this address\n");
        // A refused connection is closed at once and does not linger beside the two that were
        // accepted.
        EXPECT_TRUE(third.WaitClosed());
      } else {
        EXPECT_EQ(r.status, 200) << c.address;
      }
    }
    // Turning the third client away must not disturb one that already has its place.
    ASSERT_TRUE(a.Send(get));
    EXPECT_EQ(a.Receive().status, 200);
    if (!c.limited) continue;
    // A connection that ends gives its place back.
    b.FinishSending();
    EXPECT_TRUE(b.WaitClosed());
    int status = 0;
    // The server may still count b for a moment after the client sees the close, so the attempt is
    // repeated up to 50 times with 20 ms between, about a second in all.
    for (int i = 0; i < 50 && status != 200; ++i) {
      TClient next(server.Port(), 5, c.address);
      // The result is not asserted, because a refusal during these attempts is allowed; only the
      // final status counts.
      next.Send(get);
      status = next.Receive().status;
      if (status != 200) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 200);
  }
}

// Steps of the /64 scenario, run in a child process inside a network namespace of its own; 0
// when all went as they should, else the number of the step that did not.
int RunSlash64Scenario() {
  const std::string get = "GET /DorvGuide/sync HTTP/1.1\r\nHost: x\r\n\r\n";
  TSite site;
  TServer server;
  if (!server.Start(site, {"--bind", "2001:db8:5:6::1", "--per-address-limit", "2"})) return 1;
  // Gives 0 when the client can't connect or send, a value no step expects. The client is taken by
  // reference, so its connection stays open after the call.
  auto status = [&](TClient& client) {
    return client.Connected() && client.Send(get) ? client.Receive().status : 0;
  };
  // Two addresses of one /64 take its two places, and keep them.
  TClient a(server.Port(), 5, "2001:db8:5:6::1", "2001:db8:5:6::2");
  // The last argument is the address the client connects from. ::2 and ::3 differ, but both lie in
  // 2001:db8:5:6::/64, so together they fill the limit of 2.
  TClient b(server.Port(), 5, "2001:db8:5:6::1", "2001:db8:5:6::3");
  if (status(a) != 200 || status(b) != 200) return 2;
  // A third address of the same /64 is over the limit.
  TClient c(server.Port(), 5, "2001:db8:5:6::1", "2001:db8:5:6::1");
  if (status(c) != 503) return 3;
  // Another /64 is another client.
  TClient d(server.Port(), 5, "2001:db8:5:6::1", "2001:db8:5:7::1");
  // The fourth group is 7 instead of 6, so this address lies outside the full /64 and is served
  // while a and b still hold their places.
  if (status(d) != 200) return 4;
  return 0;
}

TEST(HostServerLimits, CountsAnIpv6ClientByItsSlash64) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  // A child process is used because unshare changes the network of the process that calls it; the
  // test program itself must keep its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Addresses of the documentation prefix on the namespace's own loopback device.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    // The loopback device of a new namespace starts without these addresses and has to be brought
    // up first. "nodad" skips duplicate address detection, so the addresses can be bound at once.
    // A failure here says something about the machine, not the server, and therefore ends in the
    // skip code.
    if (std::system("ip link set lo up && "
                    "ip -6 addr add 2001:db8:5:6::1/64 dev lo nodad && "
                    "ip -6 addr add 2001:db8:5:6::2/64 dev lo nodad && "
                    "ip -6 addr add 2001:db8:5:6::3/64 dev lo nodad && "
                    "ip -6 addr add 2001:db8:5:7::1/64 dev lo nodad 2>/dev/null") != 0)
      _exit(77);
    // _exit leaves without running the exit handlers or flushing the buffers copied from the
    // parent. The scenario's own objects are already destroyed by then, because they are locals of
    // the function that has just returned.
    _exit(RunSlash64Scenario());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code has a meaning only if the child ended by itself; one killed by a signal must
  // fail here.
  ASSERT_TRUE(WIFEXITED(status));
  // 77 can't be mistaken for a failed step, as the scenario returns only 0 to 4.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace with IPv6 addresses";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step " << WEXITSTATUS(status) << " went wrong";
}

TEST(HostServerLimits, DropsRequestsThatTakeTooLongToArrive) {
  TSite site;
  TServer server;
  // The two time-outs are far apart so that the cause is clear: bytes arrive every 250 ms, so the
  // 30 second idle limit is never reached, and only the 1 second limit on the whole request can
  // end it.
  ASSERT_TRUE(server.Start(site, {"--request-timeout", "1", "--idle-timeout", "30"}))
      << server.Stderr();
  // Headers trickling in, each byte well inside the idle time-out.
  TClient client(server.Port(), 30);
  ASSERT_TRUE(client.Send("GET /DorvGuide/sync HTTP/1.1\r\nHost: x\r\n"));
  bool closed = false;
  // The header block is never finished. The loop lasts at most 40 * 250 ms = 10 seconds, well
  // below the idle time-out.
  for (int i = 0; i < 40 && !closed; ++i) {
    std::this_thread::sleep_for(250ms);
    // A send can still succeed just after the peer has closed, because the error shows up on a
    // later one. This is why the loop goes on and why WaitClosed is asked as well.
    closed = !client.Send("X");
  }
  EXPECT_TRUE(closed || client.WaitClosed());
  // The server is still there for others.
  EXPECT_EQ(Request(server.Port(), "GET", "/DorvGuide/sync").status, 200);
}

// Loopback is spared the per-address limit, not the request time-out: slow loopback clients
// holding every connection are cut at the time-out, and the client waiting behind them is served.
TEST(HostServerLimits, CutsSlowLoopbackClientsAtTheRequestTimeout) {
  TSite site;
  TServer server;
  // With three connections allowed, the three slow clients take every place. The idle limit of 60
  // seconds lies beyond the whole test, so it can't be what cuts them.
  ASSERT_TRUE(server.Start(
      site, {"--request-timeout", "2", "--idle-timeout", "60", "--max-connections", "3"}))
      << server.Stderr();
  // One trickles its request line, two their headers (after the line, past the gate).
  const std::string starts[] = {"GET /DorvGuide/sy", "GET /DorvGuide/sync HTTP/1.1\r\nHost: x\r\n",
                                "POST /DorvGuide/echo HTTP/1.1\r\nHost: x\r\nX-Slow: a"};
  // Held by pointer in a list that lasts until the end of the test, so no client gives up its
  // place by being destroyed.
  std::vector<std::unique_ptr<TClient>> slow;
  for (const std::string& start : starts) {
    slow.push_back(std::make_unique<TClient>(server.Port(), 30));
    ASSERT_TRUE(slow.back()->Send(start));
  }
  // Waits in the kernel's queue behind them.
  auto waiting = std::async(std::launch::async,
                            [&] { return Request(server.Port(), "GET", "/DorvGuide/sync"); });
  std::vector<bool> cut(slow.size(), false);
  // Stops as soon as the slow clients are cut, at the latest after 60 * 250 ms = 15 seconds, which
  // is well past the 2 second request time-out.
  for (int tick = 0; tick < 60 && std::find(cut.begin(), cut.end(), false) != cut.end(); ++tick) {
    std::this_thread::sleep_for(250ms);
    // Each client still connected sends one more byte per tick, so none is idle; a failed send
    // marks it as cut.
    for (std::size_t k = 0; k < slow.size(); ++k)
      if (!cut[k]) cut[k] = !slow[k]->Send("a");
  }
  for (std::size_t k = 0; k < slow.size(); ++k) EXPECT_TRUE(cut[k]) << starts[k];
  // The answer can come only after a slow client has lost its place, so it shows that places freed
  // by the time-out are given out again.
  EXPECT_EQ(waiting.get().status, 200);
}

TEST(HostServerShutdown, FinishesTheRequestInFlightThenTerminatesTheModule) {
  TSite site;
  TServer server;
  ASSERT_TRUE(server.Start(site)) << server.Stderr();
  auto inFlight = std::async(std::launch::async, [&] {
    return Request(server.Port(), "GET", "/DorvGuide/pending?ms=1000");
  });
  // The request must have reached the module before the server is told to stop. With 1000 ms to
  // its answer, about 700 ms of it are left for the shutdown.
  std::this_thread::sleep_for(300ms);
  server.Terminate();
  THttpResponse r = inFlight.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "pending done after 1000 ms");
  // Waiting for the exit comes before the log is read, so the module has had its chance to write
  // the terminate line.
  EXPECT_EQ(server.Wait(), 0) << server.Stderr();
  EXPECT_EQ(ReadTextFile(site.ModuleLog()), "start\nterminate 2 0\n");
}

TEST(HostServerShutdown, AnswersRequestsTheModuleNeverCompletesWith503) {
  TSite site;
  TServer server;
  // Allows one second for open requests at shutdown, which the hanging one outlasts.
  ASSERT_TRUE(server.Start(site, {"--shutdown-timeout", "1"})) << server.Stderr();
  auto hung = std::async(std::launch::async,
                         [&] { return Request(server.Port(), "GET", "/DorvGuide/hang"); });
  std::this_thread::sleep_for(300ms);
  server.Terminate();
  // The client gets an answer, not a dropped connection, even though the module never completed
  // the request in time.
  EXPECT_EQ(hung.get().status, 503);
  EXPECT_EQ(server.Wait(), 0) << server.Stderr();
  // The module finished its late answer after termination began; the server ignored it.
  EXPECT_EQ(ReadTextFile(site.ModuleLog()), "start\nterminate 2 1\n");
}

TEST(HostServerShutdown, StopsCleanlyAfterClientsLeftWhilePending) {
  TSite site;
  TServer server;
  ASSERT_TRUE(server.Start(site)) << server.Stderr();
  // Each client is destroyed at the end of its pass, right after sending, while its answer is
  // still about 200 ms away.
  for (int i = 0; i < 20; ++i) {
    TClient gone(server.Port());
    ASSERT_TRUE(gone.Send("GET /DorvGuide/pending?ms=200 HTTP/1.1\r\nHost: x\r\n\r\n"));
  }  // each client hangs up before its answer
  // Longer than the 200 ms the requests take, so the module has completed them for clients that
  // are gone before the server is tried again.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Request(server.Port(), "GET", "/DorvGuide/sync").status, 200);
  server.Terminate();
  // Exit status 0 shows that the late completions neither crashed the server nor kept it from
  // stopping.
  EXPECT_EQ(server.Wait(), 0) << server.Stderr();
}

TEST(HostServerStartup, ReportsAModuleThatRefusesToStart) {
  TSite site;
  TServer server;
  // The variable goes into the server's environment and makes the test module refuse to load. The
  // status below is 1; bad options end with 2, as RefusesTagsOtherThanLettersAndDigits expects.
  EXPECT_FALSE(server.Start(site, {}, {"DORV_TEST_MODULE_FAIL=1"}));
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_NE(server.Stderr().find("GetExtensionVersion failed"), std::string::npos)
      << server.Stderr();

  // A module path that leads nowhere fails in the same way and with the same status, but with a
  // message of its own.
  TServer missing;
  EXPECT_FALSE(missing.Start(site, {"--module", site.Folder() + "/none.so"}));
  EXPECT_EQ(missing.Wait(), 1);
  EXPECT_NE(missing.Stderr().find("cannot find the module"), std::string::npos);
}

TEST(HostServerLog, WritesOneLineperRequestWithoutSessionIdentifiers) {
  TSite site;
  TServer server;
  const std::string logPath = site.Folder() + "/access.log";
  ASSERT_TRUE(server.Start(site, {"--access-log", logPath})) << server.Stderr();
  // The query puts the session value beside an ordinary parameter, and the agent contains quotes,
  // so one log line shows both the removal and the escaping.
  Request(server.Port(), "GET", "/DorvGuide/sync?OPER=SEARCHBOOK&IW_SessionID=secret42",
          "User-Agent: tester \"quoted\"\r\n");
  Request(server.Port(), "GET", "/DorvGuide/Files/none");
  {
    TClient garbage(server.Port(), 5);  // no request line to log: answered before one is read
    ASSERT_TRUE(garbage.Send("HELLO\r\n\r\n"));
    EXPECT_EQ(garbage.Receive().status, 400);
  }
  // The log is read only after the server has exited, when its lines have been written out.
  server.Terminate();
  ASSERT_EQ(server.Wait(), 0);
  std::string log = ReadTextFile(logPath);
  EXPECT_NE(log.find("127.0.0.1 - - ["), std::string::npos) << log;
  // With no request line read, its three parts are logged as dashes. The 16 is the size of the
  // body: "400 Bad Request" and a newline.
  EXPECT_NE(log.find("\"- - -\" 400 16 \"-\" \"-\""), std::string::npos) << log;
  EXPECT_EQ(log.find("secret42"), std::string::npos) << log;
  // Only the session's value is replaced by a dash; its name and the other parameter stay
  // readable.
  EXPECT_NE(log.find("\"GET /DorvGuide/sync?OPER=SEARCHBOOK&IW_SessionID=- HTTP/1.1\" 200 "),
            std::string::npos)
      << log;
  // Quotes inside the agent are written as \x22, so a client can't end the quoted field early and
  // forge the ones that follow.
  EXPECT_NE(log.find("\"tester \\x22quoted\\x22\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /DorvGuide/Files/none HTTP/1.1\" 404 "), std::string::npos) << log;
}

TEST(HostServerInstance, TagsModuleAnswersWithTheRoutingCookieAndTheLog) {
  TSite site;
  site.WriteFile("files/a.txt", "file");
  TServer server;
  const std::string logPath = site.Folder() + "/access.log";
  ASSERT_TRUE(server.Start(site, {"--instance", "node2B", "--prefix", "/Guide/",
                                  "--access-log", logPath}))
      << server.Stderr();
  // The path follows the configured prefix without its closing slash: "/Guide/" gives Path=/Guide.
  const std::string cookie = "DorvNode=node2B; Path=/Guide; HttpOnly; SameSite=Lax";
  EXPECT_EQ(Request(server.Port(), "GET", "/Guide/sync").Header("set-cookie"), cookie);
  EXPECT_EQ(Request(server.Port(), "POST", "/Guide/echo", "", "x").Header("set-cookie"), cookie);
  THttpResponse file = Request(server.Port(), "GET", "/Guide/Files/a.txt");
  EXPECT_EQ(file.body, "file");
  EXPECT_EQ(file.Header("set-cookie"), "");  // static files are anyone's to serve
  // The redirect from the root is the server's own answer, not the module's, and so has no cookie
  // either.
  EXPECT_EQ(Request(server.Port(), "GET", "/").Header("set-cookie"), "");
  server.Terminate();
  ASSERT_EQ(server.Wait(), 0);
  std::string log = ReadTextFile(logPath);
  EXPECT_NE(log.find("\"GET /Guide/sync HTTP/1.1\" 200 "), std::string::npos) << log;
  // Every line ends with the tag.
  std::size_t lines = 0, tagged = 0;
  // Walks the log newline by newline; text after the last newline would not be counted as a line.
  for (std::size_t pos = 0, end; (end = log.find('\n', pos)) != std::string::npos; pos = end + 1) {
    ++lines;
    std::string line = log.substr(pos, end - pos);
    // The ending, a space and the quoted tag, is 1 + 8 = 9 characters. The size check comes first
    // because a shorter line would make the subtraction wrap around.
    if (line.size() > 9 && line.compare(line.size() - 9, 9, " \"node2B\"") == 0) ++tagged;
  }
  // One line for each of the four requests above: sync, echo, the file and the root. The file and
  // the redirect carry the tag in the log although they get no cookie.
  EXPECT_EQ(lines, 4u) << log;
  EXPECT_EQ(tagged, lines) << log;

  // Without a tag: no cookie, and lines keep the plain combined format.
  TServer plain;
  // Started without --prefix as well, so the request goes to the default /DorvGuide.
  ASSERT_TRUE(plain.Start(site)) << plain.Stderr();
  EXPECT_EQ(Request(plain.Port(), "GET", "/DorvGuide/sync").Header("set-cookie"), "");
}

TEST(HostServerInstance, RefusesTagsOtherThanLettersAndDigits) {
  TSite site;
  // The tag becomes part of a cookie. "a;Path=/" would add an attribute to it and "x=y" a second
  // equals sign; the others try an empty tag, a hyphen, a space and bytes outside ASCII.
  for (const char* tag : {"", "node-1", "a b", "n\xc3\xa9", "a;Path=/", "x=y"}) {
    TServer server;
    EXPECT_FALSE(server.Start(site, {"--instance", tag})) << tag;
    EXPECT_EQ(server.Wait(), 2) << tag;
    EXPECT_NE(server.Stderr().find("--instance must be letters and digits only"),
              std::string::npos)
        << server.Stderr();
  }
  // Proxies must be given as numeric addresses or ranges. A host name is refused at start with the
  // status for bad options and is not looked up.
  TServer proxy;
  EXPECT_FALSE(proxy.Start(site, {"--trusted-proxy", "nginx.local"}));
  EXPECT_EQ(proxy.Wait(), 2);
  EXPECT_NE(proxy.Stderr().find("not a numeric address"), std::string::npos) << proxy.Stderr();
}

TEST(HostServerLog, BelievesForwardedForOnlyFromTrustedProxies) {
  TSite site;
  const std::string headers =
      "X-Forwarded-For: 198.51.100.9, 192.0.2.44\r\nX-Forwarded-For: 10.1.2.3\r\n";
  struct TCase {
    std::vector<std::string> args;
    const char* logged;
  } cases[] = {
      {{}, "127.0.0.1"},                                           // no proxy configured
      {{"--trusted-proxy", "10.0.0.0/8"}, "127.0.0.1"},            // the peer is not trusted
      {{"--trusted-proxy", "127.0.0.1"}, "10.1.2.3"},              // one trusted hop
      {{"--trusted-proxy", "127.0.0.0/8", "--trusted-proxy", "10.1.2.3"}, "192.0.2.44"},
      {{"--trusted-proxy", "127.0.0.1", "--trusted-proxy", "10.0.0.0/8",  // all trusted
        "--trusted-proxy", "192.0.2.0/24", "--trusted-proxy", "198.51.100.9"},
       "198.51.100.9"},
  };
  for (const TCase& c : cases) {
    const std::string logPath = site.Folder() + "/access.log";
    // The cases share one path, so the previous log has to go, or its lines could be taken for
    // this server's.
    std::filesystem::remove(logPath);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--access-log", logPath});
    TServer server;
    ASSERT_TRUE(server.Start(site, args)) << server.Stderr();
    Request(server.Port(), "GET", "/DorvGuide/sync", headers);
    // A peer without the header is logged as itself.
    Request(server.Port(), "GET", "/DorvGuide/plain");
    server.Terminate();
    ASSERT_EQ(server.Wait(), 0);
    // Lines are written as answers complete, not necessarily in the order they were asked.
    std::string log = ReadTextFile(logPath);
    // Maps a requested path to the client address on its line, which makes the checks independent
    // of the order of the lines.
    std::map<std::string, std::string> clientOf;
    for (std::size_t pos = 0, end; (end = log.find('\n', pos)) != std::string::npos; pos = end + 1) {
      std::string line = log.substr(pos, end - pos);
      // The path starts 5 characters after the match, past the quote, "GET" and the space, and
      // runs to the next space. The client is what stands before the first space of the line.
      std::size_t get = line.find("\"GET ");
      if (get != std::string::npos)
        clientOf[line.substr(get + 5, line.find(' ', get + 5) - get - 5)] = line.substr(0, line.find(' '));
    }
    // A path that was never logged gives an empty string here, so a missing line fails the check
    // too.
    EXPECT_EQ(clientOf["/DorvGuide/sync"], c.logged) << log;
    EXPECT_EQ(clientOf["/DorvGuide/plain"], "127.0.0.1") << log;
  }
}

TEST(HostServerTls, ServesOverTlsWithTheGivenCertificate) {
  // The test needs both programs, one to make a certificate and one to act as a TLS client;
  // without them it is skipped.
  if (std::system("command -v openssl >/dev/null && command -v curl >/dev/null") != 0)
    GTEST_SKIP() << "openssl or curl missing";
  TSite site;
  const std::string key = site.Folder() + "/key.pem", cert = site.Folder() + "/cert.pem";
  std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
      " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  TServer server;
  ASSERT_TRUE(server.Start(site, {"--tls-cert", cert, "--tls-key", key})) << server.Stderr();
  const std::string out = site.Folder() + "/curl.out";
  // A self-signed certificate is its own issuer, so passing it to --cacert lets curl verify the
  // server and fail if another certificate is presented. The variable asked for is HTTPS, which is
  // "off" over plain HTTP.
  std::string fetch = "curl -s --cacert " + cert + " -o " + out +
                      " https://127.0.0.1:" + std::to_string(server.Port()) +
                      "/DorvGuide/var?HTTPS";
  ASSERT_EQ(std::system(fetch.c_str()), 0);
  EXPECT_EQ(ReadTextFile(out), "on");

  // Over the per-address limit the 503 comes through TLS, after the handshake.
  const std::string other = OtherLocalAddress();
  // Returns and does not skip, because the first half of the test has already been checked by now.
  if (other.empty()) return;
  TServer limited;
  ASSERT_TRUE(limited.Start(site, {"--tls-cert", cert, "--tls-key", key, "--bind", other,
                                   "--per-address-limit", "1"}))
      << limited.Stderr();
  // The start of a TLS greeting takes the one place; the handshake waits for the rest.
  TClient holder(limited.Port(), 5, other);
  // The explicit length keeps the last byte, a NUL, which a plain literal would lose. This client
  // sends nothing more, so it holds the only place without ever finishing its handshake.
  ASSERT_TRUE(holder.Send(std::string("\x16\x03\x01\x02\x00", 5)));
  std::this_thread::sleep_for(200ms);  // accepted before curl connects
  const std::string refused = "curl -sk -o " + out + " -w '%{http_code}' https://" + other + ":" +
                              std::to_string(limited.Port()) + "/DorvGuide/sync > " + out + ".code";
  // curl ends with 0 on a 503 as long as the transfer worked, so this checks that the handshake
  // and the answer came through.
  ASSERT_EQ(std::system(refused.c_str()), 0);
  EXPECT_EQ(ReadTextFile(out + ".code"), "503");
  EXPECT_EQ(ReadTextFile(out), "503 Service Unavailable: too many connections from this address\n");
}

}  // namespace
}  // namespace dorv::host::test

namespace dorv::host::test {
namespace {

// A port another program listens on is named in the error, not blamed on TLS.
TEST(HostServerStart, APortInUseIsNamed) {
  // This socket plays the other program. It stays open until the server has given up.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the system picks a free one and the test can't collide with a
  // service already running.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  // Reads back the port the system chose. The length must be set before the call, which takes it
  // as the size of the buffer.
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  TSite site;
  const std::string err = site.Folder() + "/start.stderr";
  // The server is started through the shell because the port must be this exact one. Its error
  // output goes to a file that is read afterwards.
  const std::string command = std::string(DORV_SERVER_PATH) + " --bind 127.0.0.1 --port " + port + " --module '" +
                              site.ModulePath() + "' >/dev/null 2>'" + err + "'";
  // Returns only when the server has exited, so the port is held for as long as it tries to bind.
  const int status = std::system(command.c_str());
  close(holder);
  EXPECT_NE(status, 0);
  std::ifstream in(err);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The message must name both the port and the address, which is what someone needs to find the
  // program in the way.
  EXPECT_NE(text.find("port " + port + " is already in use on 127.0.0.1"), std::string::npos) << text;
}

}  // namespace
}  // namespace dorv::host::test
