#include "page/site.hpp"

#include <optional>
#include <utility>

#include "page/page.hpp"

namespace page {

namespace {

// The page's view of the service: each member is the server's own.
class ServerPage final : public PageService {
 public:
  explicit ServerPage(service::Server& server) : server_(server) {}

  settings::Config Config() const override { return server_.Config(); }
  base::MaybeError Error() const override { return server_.SettledError(); }
  void SetConfig(const settings::Config& settings) override { server_.SetConfig(settings); }
  service::StatusReport Status() const override { return server_.Status(); }
  activity::ActivityView Today() const override { return server_.Activity(); }
  base::Result<activity::RecordReader> RecordedCalls(
      std::optional<base::WallTime> since) const override {
    return server_.RecordedCalls(since);
  }

 private:
  service::Server& server_;
};

}  // namespace

struct Site::Impl {
  Impl(service::Server& server, std::unique_ptr<web::HttpServer> listener)
      : server_(server),
        service_(server),
        listener_(std::move(listener)),
        setup_{.address = listener_->Address(), .token = NewPageToken()} {}

  service::Server& server_;
  ServerPage service_;
  // Reset by the destructor only, once the service's waiters are released.
  std::unique_ptr<web::HttpServer> listener_;
  // Set before serving starts and never changed: requests read it while the site closes.
  const PageSetup setup_;
};

Site::Site(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Site::~Site() {
  // Requests may wait inside SetConfig for an attempt: released, so their threads end now.
  impl_->server_.Release();
  impl_->listener_->Close();
  impl_->listener_.reset();
}

base::Result<std::unique_ptr<Site>> Site::Open(service::Server& server) {
  base::Result<std::unique_ptr<web::HttpServer>> listener = web::HttpServer::Listen();
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<Site> site(new Site(std::make_unique<Impl>(server, std::move(*listener))));
  Site* handler = site.get();
  site->impl_->listener_->Serve(
      [handler](const web::HttpRequest& request) { return handler->Serve(request); });
  return site;
}

std::string Site::Address() const { return impl_->setup_.address; }

web::HttpResponse Site::Serve(const web::HttpRequest& request) {
  return ServePage(request, impl_->service_, impl_->setup_);
}

bool Site::WatchReadable(int fd, std::function<void()> on_readable) {
  return impl_->listener_->Watch(fd, std::move(on_readable));
}

void Site::Close() { impl_->listener_->Close(); }

}  // namespace page
