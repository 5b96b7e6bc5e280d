// The configuration page: request handler of Server.
#include "server/server.hpp"

namespace server {

HttpResponse Server::ServeHTTP(const HttpRequest&) {
  HttpResponse response;
  response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  return response;
}

}  // namespace server
