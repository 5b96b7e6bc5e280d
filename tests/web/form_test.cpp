// A request's form: reading order, decoding, URL-encoded and multipart bodies.
#include "web/form.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/page_request.hpp"

namespace web {
namespace {

using support::kBoundary;
using support::kMultipartType;
using support::Multipart;
using support::PageRequest;

// One request and the pairs expected from it, in order and with repeats; name labels a failure.
struct FormCase {
  std::string name;
  HttpRequest request;
  FormPairs want;
};

TEST(FormTest, ReadingOrderAndDecoding) {
  // Order depends on the body's type: URL-encoded pairs come before the query's, multipart ones
  // after it. In the decoding case "x+y%21" becomes "x y!", the empty piece in "&&" gives no pair,
  // and "c" without '=' gets an empty value. In the undecodable case %zz, %G1 and a lone % each
  // drop just their own pair, while %41 becomes "A". Multipart is stricter: without the closing
  // delimiter, even the part already readable is dropped, and just the query remains.
  const FormCase cases[] = {
      {"no form", PageRequest("GET", "/"), {}},
      {"query decoded, '+' is a blank, repeats kept",
       PageRequest("GET", "/p?a=1&a=2&b=x+y%21&&c"),
       {{"a", "1"}, {"a", "2"}, {"b", "x y!"}, {"c", ""}}},
      {"url-encoded body before the query",
       PageRequest("POST", "/?a=query", "a=body&b=2", "application/x-www-form-urlencoded"),
       {{"a", "body"}, {"b", "2"}, {"a", "query"}}},
      {"media type case and parameters ignored",
       PageRequest("PATCH", "/", "a=1", "Application/X-WWW-Form-URLEncoded; charset=UTF-8"),
       {{"a", "1"}}},
      {"PUT body read",
       PageRequest("PUT", "/", "a=1", "application/x-www-form-urlencoded"),
       {{"a", "1"}}},
      {"GET body ignored",
       PageRequest("GET", "/?q=1", "a=1", "application/x-www-form-urlencoded"),
       {{"q", "1"}}},
      {"DELETE body ignored",
       PageRequest("DELETE", "/", "a=1", "application/x-www-form-urlencoded"),
       {}},
      {"body without content type ignored", PageRequest("POST", "/", "a=1"), {}},
      {"undecodable pairs skipped, others kept",
       PageRequest("POST", "/?q=%G1&r=ok", "a=%zz&b=2&%=c&d=%41",
                   "application/x-www-form-urlencoded"),
       {{"b", "2"}, {"d", "A"}, {"r", "ok"}}},
      {"multipart after the query, file parts are no values",
       PageRequest("POST", "/?a=query", Multipart({{"a", "part"}, {"b", "x&y=z"}}, "upload"),
                   kMultipartType),
       {{"a", "query"}, {"a", "part"}, {"b", "x&y=z"}}},
      {"multipart value with line breaks kept verbatim",
       PageRequest("POST", "/", Multipart({{"a", "line1\r\nline2"}}), kMultipartType),
       {{"a", "line1\r\nline2"}}},
      {"multipart without closing delimiter skipped whole",
       PageRequest("POST", "/?q=1",
                   std::string("--") + kBoundary +
                       "\r\nContent-Disposition: form-data; name=\"a\"" + "\r\n\r\nvalue",
                   kMultipartType),
       {{"q", "1"}}},
      {"multipart without boundary skipped",
       PageRequest("POST", "/", Multipart({{"a", "1"}}), "multipart/form-data"),
       {}},
      {"multipart with quoted boundary and preamble",
       PageRequest("POST", "/", "preamble\r\n" + Multipart({{"a", "1"}}),
                   "multipart/form-data; boundary=\"XyZ\""),
       {{"a", "1"}}},
  };
  // EXPECT lets the remaining cases run after a mismatch.
  for (const FormCase& c : cases) {
    EXPECT_EQ(Form::Parse(c.request).Pairs(), c.want) << c.name;
  }
}

// Value looks up by name and gives the first match in reading order, so which source wins follows
// from the order checked above.
TEST(FormTest, FirstPairWinsAndAbsentIsEmpty) {
  Form form = Form::Parse(
      PageRequest("POST", "/?x=query&y=", "x=body", "application/x-www-form-urlencoded"));
  // The URL-encoded body is read before the query, so "body" hides "query".
  EXPECT_EQ(form.Value("x"), "body");
  EXPECT_EQ(form.Value("y"), "");
  // An absent name gives the same result as "y=", so Value alone cannot tell a missing field from
  // an empty one.
  EXPECT_EQ(form.Value("absent"), "");
}

}  // namespace
}  // namespace web
