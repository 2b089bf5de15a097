// The HTTP front of vidora-web: the eSCL scanner interface under /eSCL, the browser page and
// its small JSON interface under /api. Only the fixed, compiled-in page files are served; no
// part of a request names a file.
//
// Thread-safe: requests run on the HTTP library's worker threads; Start and Stop are called
// from the main thread.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "web/AddressFilter.h"
#include "web/ScanJobs.h"
#include "web/ServiceLink.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace web {

class WebServer {
 public:
  // Longest wait of a NextDocument or page snapshot request for its scan.
  static constexpr std::chrono::seconds kScanWait{150};

  WebServer(ServiceLink& link, ScanJobs& jobs, AddressFilter filter);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds and starts serving on a thread of its own; false with `error` when the address
  // cannot be bound. Port 0 picks a free port (see Port()).
  bool Start(const std::string& host, int port, std::string& error);
  int Port() const { return port_; }
  void Stop();

 private:
  void Routes();

  ServiceLink& link_;
  ScanJobs& jobs_;
  AddressFilter filter_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace web
