// Routes of the eSCL interface and the page, on cpp-httplib.
#include "web/WebServer.h"

#include <algorithm>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "web/static_files.h"

namespace web {

namespace {

// Serves the eSCL scanner interface and the page's JSON API over cpp-httplib, using a pool of
// kHttpThreads workers fed by one listening thread. A pre-routing handler runs every request
// through the address filter and answers refused addresses with 403 before any route runs. Both
// interfaces create jobs through ScanJobs and block in WaitForDocument, while state, preview and
// identity come from ServiceLink. Start builds the server, installs the routes and binds before
// starting the listening thread. Stop and the destructor stop the server and join that thread.
constexpr const char* kXml = "text/xml; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kJson = "application/json";
// Job ids are ours (36 characters); anything longer is no job of ours.
constexpr const char* kJobId = "([^/]{1,64})";
// Largest slice a single content-provider call writes; a long document goes out over several
// calls.
constexpr std::size_t kChunk = 64 * 1024;
// A NextDocument or snapshot request can hold one of these workers for up to kScanWait.
constexpr std::size_t kHttpThreads = 16;

// Plain-text body ending in a newline.
void Error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(message + "\n", kText);
}

// The page's routes answer errors in this JSON form, {"error": message}.
void JsonError(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json{{"error", message}}.dump(), kJson);
}

// Streams a document; `done` hears whether the client received all of it.
void SendDocument(httplib::Response& res, const ScanOutcome& outcome,
                  std::function<void(bool)> done) {
  // The shared pointer is copied into the provider, so the document outlives the ScanOutcome while
  // httplib streams it.
  std::shared_ptr<const std::string> document = outcome.document;
  res.set_header("Cache-Control", "no-store");
  res.set_content_provider(
      document->size(), outcome.contentType.c_str(),
      [document](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // httplib asks for up to length bytes from offset. Clamping to the remaining bytes and to
        // kChunk keeps every write inside the document. For example, a 150 KiB document goes out
        // as 64, 64 and 22 KiB.
        const std::size_t count = std::min({length, kChunk, document->size() - offset});
        return sink.write(document->data() + offset, count);
      },
      [done = std::move(done)](bool success) {
        if (done) done(success);
      });
}

// Any type other than PNG or PDF is named jpg.
std::string Extension(const std::string& contentType) {
  if (contentType == "image/png") return "png";
  if (contentType == "application/pdf") return "pdf";
  return "jpg";
}

// The page's snapshot options: {"mode":"color|gray|bw","dpi":100..400,"contrast":-1..100,
// "format":"jpeg|png|pdf","autocrop":bool}; every member optional.
std::optional<ScanRequest> PageRequest(const std::string& body, std::string& error) {
  // Parses without exceptions. Malformed text yields a discarded value, which is not an object and
  // is refused by the check below. An empty body counts as {}.
  const nlohmann::json j = nlohmann::json::parse(body.empty() ? "{}" : body, nullptr, false);
  if (!j.is_object()) {
    error = "the options are not a JSON object";
    return std::nullopt;
  }
  ScanRequest r;
  // Auto-crop is on unless the options turn it off; the other members keep ScanRequest's defaults.
  r.autoCrop = true;
  if (j.contains("mode")) {
    const auto& m = j["mode"];
    // Comparing a JSON value to a string is false for anything that is not that string, so a
    // numeric mode reaches the error branch.
    if (m == "color") {
      r.colourMode = 1;
    } else if (m == "gray") {
      r.colourMode = 2;
    } else if (m == "bw") {
      r.colourMode = 3;
    } else {
      error = "mode must be color, gray or bw";
      return std::nullopt;
    }
  }
  if (j.contains("dpi")) {
    const auto& d = j["dpi"];
    // Only these four resolutions pass; 150, or 100.0 written as a float, is refused.
    if (!d.is_number_integer() || (d != 100 && d != 200 && d != 300 && d != 400)) {
      error = "dpi must be 100, 200, 300 or 400";
      return std::nullopt;
    }
    r.dpi = d.get<int>();
  }
  if (j.contains("contrast")) {
    const auto& c = j["contrast"];
    // The inclusive range is -1 to 100, where -1 is the no-contrast value.
    if (!c.is_number_integer() || c < -1 || c > 100) {
      error = "contrast must be -1 (none) or 0..100";
      return std::nullopt;
    }
    r.contrast = c.get<int>();
  }
  if (j.contains("format")) {
    const auto& f = j["format"];
    if (f == "jpeg") {
      r.format = DocumentFormat::kJpeg;
    } else if (f == "png") {
      r.format = DocumentFormat::kPng;
    } else if (f == "pdf") {
      r.format = DocumentFormat::kPdf;
    } else {
      error = "format must be jpeg, png or pdf";
      return std::nullopt;
    }
  }
  if (j.contains("autocrop")) {
    if (!j["autocrop"].is_boolean()) {
      error = "autocrop must be true or false";
      return std::nullopt;
    }
    r.autoCrop = j["autocrop"].get<bool>();
  }
  return r;
}

// armStatus 1 is reported as closed, 0 as open and any other value as unknown.
nlohmann::json StateJson(const CameraState& s) {
  nlohmann::json j{{"service", s.serviceReachable},
                   {"driver", s.driverAvailable},
                   {"connected", s.connected},
                   {"arm", s.armStatus == 1 ? "closed" : (s.armStatus == 0 ? "open" : "unknown")},
                   {"stream", s.streamRunning},
                   {"brightness", s.brightness},
                   {"laser", s.laser},
                   {"led", s.led},
                   {"camType", s.camType},
                   {"frames", s.frameCounter},
                   {"found", s.found},
                   {"valid", s.valid},
                   {"previewWidth", s.previewWidth},
                   {"previewHeight", s.previewHeight},
                   {"message", s.message}};
  nlohmann::json corners = nlohmann::json::array();
  // Corners are sent as four [x, y] pairs only when an outline was found; otherwise the array is
  // empty.
  if (s.found) {
    for (int i = 0; i < 4; ++i) corners.push_back({s.corners[2 * i], s.corners[2 * i + 1]});
  }
  j["corners"] = corners;
  return j;
}

}  // namespace

WebServer::WebServer(ServiceLink& link, ScanJobs& jobs, AddressFilter filter)
    : link_(link), jobs_(jobs), filter_(std::move(filter)) {}

// Stops the server and joins its thread before the members are destroyed.
WebServer::~WebServer() { Stop(); }

// Does nothing for a server that was never created or a thread that never started. stop() makes
// listen_after_bind return, so the join can finish.
void WebServer::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

bool WebServer::Start(const std::string& host, int port, std::string& error) {
  server_ = std::make_unique<httplib::Server>();
  // Replaces httplib's default pool with kHttpThreads workers.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  // Bodies larger than kMaxSettingsBytes are refused, and the error handler below gives them the
  // 413 message.
  server_->set_payload_max_length(kMaxSettingsBytes);
  server_->set_read_timeout(std::chrono::seconds(10));
  server_->set_write_timeout(std::chrono::seconds(30));
  // Idle keep-alive connections close after 5 seconds.
  server_->set_keep_alive_timeout(5);
  Routes();
  // Port 0 asks for any free port. A negative result from bind_to_any_port is mapped to 0, so the
  // single check below covers both branches. A failed fixed-port bind leaves port_ unchanged.
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
    if (port_ < 0) port_ = 0;
  } else if (server_->bind_to_port(host, port)) {
    port_ = port;
  }
  if (port_ == 0) {
    // The message names the requested port, which is 0 when any port was asked for.
    error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  // The bind has already succeeded, so the thread only serves, and Start returns before any
  // request is handled.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "web-http");
    server_->listen_after_bind();
  });
  return true;
}

void WebServer::Routes() {
  httplib::Server& s = *server_;

  // Runs before routing for every request, static files included. Unhandled lets routing continue.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (filter_.Allows(req.remote_addr)) return httplib::Server::HandlerResponse::Unhandled;
    VLOG(Web, Info) << "refused " << req.remote_addr << ": not in the allowed networks";
    Error(res, 403, "this address may not use the camera");
    return httplib::Server::HandlerResponse::Handled;
  });
  // An exception thrown by a handler becomes a generic 500 without detail.
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    Error(res, 500, "internal error");
  });
  s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // A body set by a route is kept; only empty error responses get a message here. The echoed
    // path is cut to 200 characters.
    if (!res.body.empty()) return;
    if (res.status == 404) {
      Error(res, 404, "nothing here: " + req.path.substr(0, 200));
    } else if (res.status == 413) {
      Error(res, 413, "the request is too large");
    } else {
      Error(res, res.status, "the request failed (HTTP " + std::to_string(res.status) + ")");
    }
  });

  for (const StaticFile& file : StaticFiles()) {
    // The lambda captures the entry by reference, so the list StaticFiles returns must live as
    // long as the server.
    s.Get(std::string(file.path), [&file](const httplib::Request&, httplib::Response& res) {
      res.set_header("Cache-Control", "no-cache");
      res.set_content(file.body.data(), file.body.size(), std::string(file.contentType).c_str());
    });
  }

  // eSCL.
  s.Get("/eSCL/ScannerCapabilities", [this](const httplib::Request&, httplib::Response& res) {
    // The platen follows the camera orientation taken from the cached state.
    res.set_content(CapabilitiesXml(link_.Identity(), PlatenFor(link_.Landscape())), kXml);
  });
  s.Get("/eSCL/ScannerStatus", [this](const httplib::Request&, httplib::Response& res) {
    const CameraState state = link_.State();
    // connected comes from the cached state and may lag by up to kStateLife.
    res.set_content(StatusXml(state.connected, jobs_.Busy(), jobs_.Infos()), kXml);
  });
  s.Post("/eSCL/ScanJobs", [this](const httplib::Request& req, httplib::Response& res) {
    // Settings are checked against the current platen before the camera state. A SettingsError
    // carries its own HTTP status.
    auto parsed = ParseScanSettings(req.body, PlatenFor(link_.Landscape()));
    if (auto* error = std::get_if<SettingsError>(&parsed)) {
      VLOG(Web, Info) << "refused ScanSettings from " << req.remote_addr << ": " << error->message;
      Error(res, error->status, error->message);
      return;
    }
    const CameraState state = link_.State();
    // Checked before a job is created, so a disconnected camera gets no job. Retry-After tells the
    // client when to ask again.
    if (!state.connected) {
      res.set_header("Retry-After", "10");
      Error(res, 503, state.message.empty() ? "the scanner is not ready" : state.message);
      return;
    }
    // An empty result is reported to the client as busy.
    const std::optional<std::string> id = jobs_.Create(std::get<ScanRequest>(parsed));
    if (!id) {
      res.set_header("Retry-After", "5");
      Error(res, 503, "the scanner is busy with another job");
      return;
    }
    // Answers 201 with the job's path in Location and no body.
    res.status = 201;
    res.set_header("Location", "/eSCL/ScanJobs/" + *id);
  });
  s.Get(std::string("/eSCL/ScanJobs/") + kJobId + "/NextDocument",
        [this](const httplib::Request& req, httplib::Response& res) {
          // matches[1] is the id captured by the kJobId group.
          const std::string id = req.matches[1];
          ScanOutcome outcome;
          // Blocks this worker for up to kScanWait while the scan runs.
          switch (jobs_.WaitForDocument(id, kScanWait, outcome)) {
            case ScanJobs::Fetch::kReady:
              // The callback runs after this handler has returned, when httplib finishes the
              // response, which is why it captures id by value.
              SendDocument(res, outcome, [this, id](bool success) {
                // A download that broke off may be asked for again.
                if (success) jobs_.Transferred(id);
              });
              return;
            case ScanJobs::Fetch::kUnknown:
              return Error(res, 404, "no such scan job");
            case ScanJobs::Fetch::kNoMore:
              return Error(res, 404, "the job has no more documents");
            case ScanJobs::Fetch::kFailed:
              return Error(res, 500, "the scan failed: " + outcome.error);
            // When the scan is still running after kScanWait, the client gets 503 with Retry-After
            // and can ask for NextDocument again.
            case ScanJobs::Fetch::kTimeout:
              res.set_header("Retry-After", "5");
              return Error(res, 503, "the scan is still running");
          }
        });
  s.Delete(std::string("/eSCL/ScanJobs/") + kJobId,
           [this](const httplib::Request& req, httplib::Response& res) {
             // An unknown id gives 404; otherwise the answer is an empty 200.
             if (!jobs_.Delete(req.matches[1])) return Error(res, 404, "no such scan job");
             res.status = 200;
           });

  // The page's interface.
  s.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::json j = StateJson(link_.State());
    // busy is added next to the camera state fields.
    j["busy"] = jobs_.Busy();
    res.set_header("Cache-Control", "no-store");
    res.set_content(j.dump(), kJson);
  });
  s.Get("/api/preview.jpg", [this](const httplib::Request&, httplib::Response& res) {
    std::string why;
    const std::optional<PreviewFrame> frame = link_.Preview(why);
    // Preview fills why whenever it returns no frame.
    if (!frame) return Error(res, 503, why);
    res.set_header("Cache-Control", "no-store");
    // Carries the service's frame id, which stays the same across repeated cached answers.
    res.set_header("X-Frame-Id", std::to_string(frame->frameId));
    res.set_content(frame->jpeg->data(), frame->jpeg->size(), "image/jpeg");
  });
  s.Post("/api/snapshot", [this](const httplib::Request& req, httplib::Response& res) {
    std::string error;
    const std::optional<ScanRequest> request = PageRequest(req.body, error);
    if (!request) return JsonError(res, 400, error);
    const CameraState state = link_.State();
    if (!state.connected) {
      return JsonError(res, 503, state.message.empty() ? "no camera connected" : state.message);
    }
    const std::optional<std::string> id = jobs_.Create(*request);
    if (!id) return JsonError(res, 503, "the camera is busy with another snapshot");
    ScanOutcome outcome;
    // Waits for the job inside this request. kReady and kNoMore both lead to the JSON description
    // below.
    switch (jobs_.WaitForDocument(*id, kScanWait, outcome)) {
      case ScanJobs::Fetch::kReady:
      case ScanJobs::Fetch::kNoMore:
        break;
      case ScanJobs::Fetch::kFailed:
        return JsonError(res, 500, "the snapshot failed: " + outcome.error);
      case ScanJobs::Fetch::kUnknown:
        return JsonError(res, 404, "the snapshot was cancelled");
      case ScanJobs::Fetch::kTimeout:
        return JsonError(res, 504, "the snapshot takes too long");
    }
    // Returns a description instead of the picture; the page fetches the bytes from url.
    res.set_content(nlohmann::json{{"id", *id},
                                   {"width", outcome.width},
                                   {"height", outcome.height},
                                   {"bytes", outcome.document->size()},
                                   {"contentType", outcome.contentType},
                                   {"url", "/api/jobs/" + *id + "/document"}}
                        .dump(),
                    kJson);
  });
  s.Get(std::string("/api/jobs/") + kJobId + "/document", [this](const httplib::Request& req,
                                                                 httplib::Response& res) {
    const std::string id = req.matches[1];
    ScanOutcome outcome;
    const ScanJobs::Fetch fetch = jobs_.WaitForDocument(id, kScanWait, outcome);
    // Unlike NextDocument, this route also serves a document already transferred (kNoMore), and no
    // callback marks the transfer.
    if (fetch == ScanJobs::Fetch::kNoMore || fetch == ScanJobs::Fetch::kReady) {
      // The page may show and download a document as often as it likes.
      if (req.has_param("download")) {
        // The file name uses the first 8 characters of the id, for example scan-1a2b3c4d.pdf.
        res.set_header("Content-Disposition", "attachment; filename=\"scan-" + id.substr(0, 8) +
                                                  "." + Extension(outcome.contentType) + "\"");
      }
      return SendDocument(res, outcome, nullptr);
    }
    if (fetch == ScanJobs::Fetch::kFailed) return Error(res, 500, outcome.error);
    // Unknown ids and timeouts both end in 404 here.
    return Error(res, 404, "no such scan job");
  });
}

}  // namespace web
