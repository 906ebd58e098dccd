/*
 * Checks parseForm on requests built in memory: which values it takes from the body and the query,
 * how it decodes them and which error it reports. Requests are built by post(), and valuesOf()
 * turns a parse result into a plain list, so a failed parse shows up as a mismatch that carries
 * the error text. Refusals are compared by their exact wording.
 */
#include "web/form.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/message.h"

namespace sablenote::web {
namespace {

constexpr char kFormType[] = "application/x-www-form-urlencoded";

// The query is given raw and without a leading "?", and bodyError keeps its default, so a test of
// a failed body read has to set it afterwards.
http::Request post(std::string contentType, std::string body, std::string query = "") {
  http::Request request;
  request.method = "POST";
  request.path = "/create";
  request.contentType = std::move(contentType);
  request.body = std::move(body);
  request.query = std::move(query);
  return request;
}

using Values = std::vector<std::string>;

// The values of `name`, or a one-element marker when parsing failed.
Values valuesOf(const Result<FormValues>& form, const std::string& name) {
  if (!form) return {"error: " + form.error().text};
  const auto it = form->values.find(name);
  // An absent name gives an empty list, which differs from a name that is present with an empty
  // value: that gives a list holding one empty string.
  return it == form->values.end() ? Values{} : it->second;
}

// The body counts when its content type, less parameters and surrounding blanks and ignoring case,
// equals kFormType; the query is read whatever the type. Empty pieces between "&" are skipped, and
// a piece is split at its first "=", so "textarea=a=b" keeps the value "a=b".
TEST(Form, TakesBodyValuesThenQueryValues) {
  const struct {
    const char* what;
    http::Request request;
    Values textarea;
  } cases[] = {
      {"body only", post(kFormType, "textarea=hello&expiration=1h"), {"hello"}},
      {"query only, no body", post("", "", "textarea=hello&expiration=1h"), {"hello"}},
      {"body first", post(kFormType, "textarea=body", "textarea=query"), {"body", "query"}},
      {"repeated field", post(kFormType, "textarea=a&textarea=b&textarea="), {"a", "b", ""}},
      {"missing field", post(kFormType, "expiration=1h"), {}},
      {"key without =", post(kFormType, "textarea&x=1"), {""}},
      {"empty pieces", post(kFormType, "&&textarea=a&&"), {"a"}},
      {"value holding =", post(kFormType, "textarea=a=b"), {"a=b"}},
      {"charset parameter",
       post("application/x-www-form-urlencoded; charset=UTF-8", "textarea=a"),
       {"a"}},
      {"type in other case, blanks",
       post("  Application/X-WWW-Form-URLEncoded ;x", "textarea=a"),
       {"a"}},
      {"multipart body is not read",
       post("multipart/form-data; boundary=X",
            "--X\r\nContent-Disposition: form-data; name=\"textarea\"\r\n\r\nhi\r\n--X--\r\n"),
       {}},
      {"no content type", post("", "textarea=a"), {}},
      {"other type", post("text/plain", "textarea=a"), {}},
      {"prefix of the type", post("application/x-www-form-urlencodedx", "textarea=a"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valuesOf(parseForm(c.request), "textarea"), c.textarea) << c.what;
  }
}

// Splitting has to come before decoding: "%26%3D" yields "&=" inside one value, where decoding
// first would create a new separator. Decoded bytes need not be valid UTF-8 and may include zero,
// which is why that row gives an explicit length.
TEST(Form, DecodesPlusAndPercentEscapesToBytes) {
  const struct {
    std::string encoded;
    std::string decoded;
  } cases[] = {
      {"a+b", "a b"},
      {"a%20b", "a b"},
      {"%2B%2b", "++"},
      {"%3Cb%3E", "<b>"},
      {"%26%3D", "&="},
      {"%00%ff%C3%A9", std::string("\0\xff\xc3\xa9", 4)},
      {"caf\xc3\xa9\xfe", "caf\xc3\xa9\xfe"},
  };
  for (const auto& c : cases) {
    const auto fromBody = parseForm(post(kFormType, "v=" + c.encoded));
    EXPECT_EQ(valuesOf(fromBody, "v"), Values{c.decoded}) << c.encoded;
    // Values went through the body above; here the same text serves as a key in the query, so both
    // sides of "=" and both sources must decode alike.
    const auto fromKey = parseForm(post("", "", c.encoded + "=1"));
    ASSERT_TRUE(fromKey.ok()) << c.encoded;
    EXPECT_EQ(fromKey->values.count(c.decoded), 1u) << c.encoded;
  }
}

// The message quotes at most three bytes of the bad escape: "%zzz" is reported as "%zz", and one
// cut short by the end shows what is left, such as "%a". A semicolon is refused even as the last
// character.
TEST(Form, RefusesBadEscapesAndSemicolons) {
  const struct {
    const char* what;
    http::Request request;
    std::string error;
  } cases[] = {
      {"bad hex in body", post(kFormType, "textarea=%zz"), R"(invalid URL escape "%zz")"},
      {"bad hex in query", post("", "", "textarea=a%zzz"), R"(invalid URL escape "%zz")"},
      {"bad escape in key", post(kFormType, "text%4Xarea=a"), R"(invalid URL escape "%4X")"},
      {"one hex digit", post(kFormType, "textarea=%a"), R"(invalid URL escape "%a")"},
      {"lone percent", post(kFormType, "textarea=%"), R"(invalid URL escape "%")"},
      {"shown bytes quoted", post(kFormType, "v=%\n\""), R"(invalid URL escape "%\x0a\"")"},
      {"semicolon in body", post(kFormType, "a=1;b=2"), "invalid semicolon separator in query"},
      {"semicolon in query", post("", "", "textarea=a;"), "invalid semicolon separator in query"},
      // The first error met wins, the body's before the query's, even past good pieces.
      {"first error", post(kFormType, "a=1&b=%G1&c;", "d=%zz"), R"(invalid URL escape "%G1")"},
      {"body error before query error", post(kFormType, "a;", "d=%zz"),
       "invalid semicolon separator in query"},
      // A body that is not read cannot fail.
      {"multipart not read", post("multipart/form-data", "a=%zz", "x=%"),
       R"(invalid URL escape "%")"},
  };
  for (const auto& c : cases) {
    const auto form = parseForm(c.request);
    ASSERT_FALSE(form.ok()) << c.what;
    EXPECT_EQ(form.error().text, c.error) << c.what;
  }
}

TEST(Form, ReportsTheBodyReadError) {
  http::Request request = post(kFormType, "textarea=a");
  // The body text itself is well formed, so the error can come from bodyError alone, and its text
  // must pass through unchanged.
  request.bodyError = "http: request body too large";
  const auto form = parseForm(request);
  ASSERT_FALSE(form.ok());
  EXPECT_EQ(form.error().text, "http: request body too large");
}

// The name "a" holds 1, 2 and then 3 from the query, so first() gives 1. An empty value and a
// missing name look the same through first(); telling them apart takes a lookup in values.
TEST(Form, FirstGivesTheFirstValueOrEmpty) {
  const auto form = parseForm(post(kFormType, "a=1&a=2&b=", "a=3"));
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(form->first("a"), "1");
  EXPECT_EQ(form->first("b"), "");
  EXPECT_EQ(form->first("missing"), "");
}

}  // namespace
}  // namespace sablenote::web
