// The service with its page, started and ended as the program does, for the tests that read the
// service as its page shows it. Header only: the support library links neither; its users link
// the page module.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "page/site.hpp"
#include "service/server.hpp"

namespace support {

// Ends the page first (its requests call into the server), then the service.
inline void StopServed(std::unique_ptr<service::Server>& server,
                       std::unique_ptr<page::Site>& site) {
  site.reset();
  server.reset();
}

// Starts the service with `options` into `server` and opens its page into `site`, after ending
// the ones they held; the listener's error when the page cannot open.
inline base::MaybeError StartServed(service::ServerOptions options,
                                    std::unique_ptr<service::Server>& server,
                                    std::unique_ptr<page::Site>& site) {
  StopServed(server, site);
  server = service::NewServer(std::move(options));
  base::Result<std::unique_ptr<page::Site>> opened = page::Site::Open(*server);
  if (!opened) return opened.error();
  site = std::move(*opened);
  return std::nullopt;
}

}  // namespace support
