// Site: the page's owner. Opens the page's loopback listener, keeps the form's token, and
// answers every request with the page (page.hpp) over the service's own public members.
//
// Threads: the listener's loop and a task per request, owned by the web::HttpServer inside and
// joined by the destructor. Requests call into the service::Server, so the server must outlive
// the site.
//
// Thread-safe: every member may be called from any task.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "service/server.hpp"
#include "web/http.hpp"

namespace page {

class Site {
 public:
  // Opens the listener on 127.0.0.1 with a system-chosen port, makes the form's token and
  // starts serving the page of `server`. Fails only when the listener cannot be opened.
  static base::Result<std::unique_ptr<Site>> Open(service::Server& server);
  // Releases the requests waiting inside the service (service::Server::Release), closes the
  // listener and joins every page thread.
  ~Site();
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  // "127.0.0.1:PORT" of the listener. Fixed when it opens, so it may be read while the page is
  // being closed.
  std::string Address() const;
  // Answers one request as the listener does.
  web::HttpResponse Serve(const web::HttpRequest& request);
  // Calls `on_readable` on the page's loop whenever descriptor `fd` is readable (see
  // web::HttpServer::Watch); false where that is not possible.
  bool WatchReadable(int fd, std::function<void()> on_readable);
  // Closes the listener and every connection; requests already running end on their own.
  void Close();

  struct Impl;

 private:
  explicit Site(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace page
