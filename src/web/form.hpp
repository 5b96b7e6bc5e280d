// A request's form: the name-value pairs of its query string and of an URL-encoded or
// multipart/form-data body (the body's media type read from Content-Type).
//
// Pure functions and a plain value; safe to use from any number of tasks at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http.hpp"

namespace web {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The name-value pairs of a request's form, in reading order: for POST, PUT and PATCH an
// URL-encoded body first, then the query string, then a multipart body's fields (file parts
// are not form values). A body or pair that cannot be decoded is skipped; never fails.
class Form {
 public:
  static Form Parse(const HttpRequest& request);

  // The first value given for `name`, or "" when the name is absent.
  std::string Value(std::string_view name) const;
  // Whether any pair has this name, even with an empty value.
  bool Has(std::string_view name) const;
  const FormPairs& Pairs() const { return pairs_; }

 private:
  FormPairs pairs_;
};

// Pairs of an application/x-www-form-urlencoded text ('+' is a blank). A pair with a broken
// percent escape is skipped; so are empty segments between '&'.
FormPairs ParseUrlEncoded(std::string_view text);

// Fields of a multipart/form-data body with the given boundary, or nullopt when the body is
// not well formed (then none of its fields count).
std::optional<FormPairs> ParseMultipart(std::string_view body, std::string_view boundary);

}  // namespace web
