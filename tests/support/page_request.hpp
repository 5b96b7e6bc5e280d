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

// The body as a client gets it: the answer's body, or the pieces its stream writes.
inline std::string ResponseBody(const web::HttpResponse& response) {
  std::string body = response.body;
  if (response.stream) {
    response.stream([&](std::string_view piece) {
      body.append(piece);
      return true;
    });
  }
  return body;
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

inline constexpr char kBoundary[] = "XyZ";
inline constexpr char kMultipartType[] = "multipart/form-data; boundary=XyZ";

// A multipart/form-data body with boundary kBoundary: one part per field, in order, then, when
// `file_field` is given, a file part under that name, and the closing delimiter.

inline std::string Multipart(std::vector<std::pair<std::string, std::string>> fields,
                             std::string file_field = {}) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\n\r\n" + value + "\r\n";
  }
  if (!file_field.empty()) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" +
            file_field + "\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nfile bytes\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

}  // namespace support
