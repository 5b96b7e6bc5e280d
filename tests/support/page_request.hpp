// Requests to the configuration page as the HTTP server hands them over, for the tests of the
// page handler and of the page served by the real service. Header only: the support library
// does not link the web module; its users do.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/http.hpp"

namespace support {

inline constexpr char kFormType[] = "application/x-www-form-urlencoded";

// A request with lower-case header names (as the server passes them on); `content_type`, when
// given, is added after `headers`.
inline web::HttpRequest PageRequest(std::string method, std::string target, std::string body = {},
                                    std::string content_type = {},
                                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  web::HttpRequest request{.method = std::move(method),
                           .target = std::move(target),
                           .headers = std::move(headers),
                           .body = std::move(body)};
  if (!content_type.empty()) request.headers.emplace_back("content-type", content_type);
  return request;
}

// Percent-encodes every byte but letters and digits, as a browser's form post may.
inline std::string FormEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace support
