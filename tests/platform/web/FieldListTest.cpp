/*
 * Checks how form text becomes a list of names and values, how a request reads its query and body
 * fields, and how a response keeps its body and headers. Text is split into pairs and its escapes
 * are decoded into raw bytes, and a malformed escape throws. A request decodes its query and body
 * separately, so an error in one does not disturb the other.
 */
#include <gtest/gtest.h>

#include "platform/web/FieldList.h"
#include "platform/web/WebError.h"
#include "platform/web/WebRequest.h"

namespace dorv {
namespace {

TEST(WebFormFields, DecodesPlusAndPercentEscapes) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // Splitting comes before decoding, so %26 and %3D end up inside the value. Only the first equals
  // sign divides a pair, an empty piece between two ampersands is dropped, and an empty name is
  // kept. Decoded bytes stay as they are, without a character set conversion.
  const Case cases[] = {
      {"", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"SEARCHSTRING=red+car", {{"SEARCHSTRING", "red car"}}},
      {"q=%41%62%2b%25%26%3D", {{"q", "Ab+%&="}}},
      {"q=%e9t%C3%A9", {{"q", "\xe9t\xc3\xa9"}}},
      {"flag&&x=&=v", {{"flag", ""}, {"x", ""}, {"", "v"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"na%6De=1", {{"name", "1"}}},
  };
  for (const Case& c : cases) {
    TWebFieldList list;
    DecodeFormFields(c.text, list);
    // The count must match before the loop, which indexes the expected fields by the list's
    // length.
    ASSERT_EQ(list.Count(), c.fields.size()) << c.text;
    for (std::size_t i = 0; i < list.Count(); ++i) {
      EXPECT_EQ(list.Names(i), c.fields[i].first) << c.text;
      EXPECT_EQ(list.ValueFromIndex(i), c.fields[i].second) << c.text;
    }
  }
}

TEST(WebFormFields, MalformedEscapeRaisesDecodingError) {
  // An escape needs two hex digits. In "a=%%41" the first percent sign is followed by "%4", so the
  // second one does not rescue it.
  for (const char* text : {"a=%", "a=%4", "a=1&b=%4", "%zz=1", "a=%g1", "a=%%41"}) {
    TWebFieldList list;
    EXPECT_THROW(DecodeFormFields(text, list), EWebDecodeError) << text;
  }
}

TEST(WebFormFields, FirstOccurrenceWinsAndNamesIgnoreCase) {
  TWebFieldList list;
  DecodeFormFields("oper=SEARCHBOOK&OPER=other&Iw_SessionId=S1", list);
  EXPECT_EQ(list.Values("OPER"), "SEARCHBOOK");
  EXPECT_EQ(list.Values("IW_SessionID"), "S1");
  // A missing name reads as empty text, just like an empty value; IndexOfName tells them apart.
  EXPECT_EQ(list.Values("SEARCHSTRING"), "");
  EXPECT_EQ(list.IndexOfName("Oper"), 0);
  EXPECT_EQ(list.IndexOfName("missing"), -1);
}

TEST(WebRequestFields, QueryAndContentFieldsAreSeparateAndLazy) {
  TWebRequest request;
  request.QueryString = "x=1";
  request.ContentType = "application/x-www-form-urlencoded; charset=UTF-8";
  request.Content = "OPER=SEARCHBOOK&bad=%4";
  // The query is read without touching the malformed body.
  EXPECT_EQ(request.QueryFields().Count(), 1u);
  EXPECT_EQ(request.QueryFields().Values("OPER"), "");
  // The valid OPER pair before the bad escape does not help, as the body is decoded as a whole.
  EXPECT_THROW(request.ContentFields(), EWebDecodeError);

  TWebRequest json;
  json.ContentType = "application/json";
  json.Content = "OPER=SEARCHBOOK";
  // A body of another content type is not parsed, even if it looks like form text.
  EXPECT_EQ(json.ContentFields().Count(), 0u);
  EXPECT_EQ(json.QueryFields().Count(), 0u);
}

TEST(WebResponse, ContentReplacesBodyAndHeadersStayOneLine) {
  TWebResponse response;
  response.SetContent("first body");
  response.SetContent("KO");
  EXPECT_EQ(response.Content(), "KO");
  EXPECT_EQ(response.ContentLength(), 2u);
  // The carriage return and line feed become one space each, so the text cannot start a second
  // header.
  response.SendRedirect("http://h/guides\r\nSet-Cookie: x=1");
  EXPECT_EQ(response.StatusCode, 302);
  EXPECT_EQ(response.ContentLength(), 0u);
  EXPECT_EQ(response.HeaderValue("location"), "http://h/guides  Set-Cookie: x=1");
}

}  // namespace
}  // namespace dorv
