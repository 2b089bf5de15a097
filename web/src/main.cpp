// vidora-web: serves the camera as an eSCL (driverless) scanner and a browser page with the
// live preview, as a client of the camera service.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <libxml/parser.h>
#include <unistd.h>

#include "platform/log.h"
#include "web/AddressFilter.h"
#include "web/DnsSdAdvertiser.h"
#include "web/ScanJobs.h"
#include "web/ServiceLink.h"
#include "web/WebServer.h"

namespace {

// Parses the command line and decides which client addresses may connect. It then wires a
// ServiceLink to the camera service, a ScanJobs queue whose scans go through that link, and a
// WebServer that uses both, and starts the server. When listening beyond loopback, unless told
// otherwise, it announces the scanner over DNS-SD with the camera's identity. The main thread then
// only polls, every 200 ms, a flag set by SIGINT or SIGTERM, and stops the server once it is set.
constexpr const char* kDefaultHost = "127.0.0.1";
constexpr int kDefaultPort = 8750;

// Written only by the signal handler and read by the main loop; volatile sig_atomic_t keeps that
// one-way flag well defined inside a handler.
volatile std::sig_atomic_t stopRequested = 0;

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: vidora-web [--listen ADDRESS:PORT] [--allow LIST] [--no-dnssd]\n"
               "\n"
               "Serves the document camera as a driverless (eSCL) scanner under /eSCL and a page\n"
               "with the live preview and snapshots at /, as a client of the camera service.\n"
               "\n"
               "  --listen ADDRESS:PORT  where to listen (default %s:%d); IPv6 as [ADDR]:PORT,\n"
               "                         0.0.0.0 or [::] for every interface; port 0 picks one\n"
               "  --allow LIST           client addresses that may connect, comma-separated\n"
               "                         networks (192.168.1.0/24, fd00::/8, 10.0.0.7), \"local\"\n"
               "                         (loopback and this machine's own networks) or \"any\".\n"
               "                         Default: \"local\" when listening beyond loopback\n"
               "  --no-dnssd             do not announce the scanner through Avahi (it is\n"
               "                         announced only when listening beyond loopback)\n",
               kDefaultHost, kDefaultPort);
}

// Splits at the last colon, so IPv6 hosts keep their own colons: "[::1]:8750" gives host ::1 and
// port 8750. Brackets are stripped only as a pair. The port takes up to five digits and is
// range-checked after stoi, so 99999 fails, and an empty host such as "[]:80" or ":80" fails too.
bool SplitListen(std::string_view text, std::string& host, int& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view h = text.substr(0, colon);
  const std::string p(text.substr(colon + 1));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  port = std::stoi(p);
  host = std::string(h);
  return port <= 65535 && !host.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = kDefaultHost;
  int port = kDefaultPort;
  std::string allow;
  bool dnssd = true;
  // An option missing its value falls to the unknown-argument branch, so a trailing --listen
  // prints usage and exits with 2.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (arg == "--listen" && i + 1 < argc) {
      if (!SplitListen(argv[++i], host, port)) {
        std::fprintf(stderr, "vidora-web: --listen takes ADDRESS:PORT, e.g. 127.0.0.1:%d\n",
                     kDefaultPort);
        return 2;
      }
    } else if (arg == "--allow" && i + 1 < argc) {
      allow = argv[++i];
    } else if (arg == "--no-dnssd") {
      dnssd = false;
    } else {
      std::fprintf(stderr, "vidora-web: unknown argument %s\n", argv[i]);
      Usage(stderr);
      return 2;
    }
  }
  const bool loopback = web::IsLoopbackAddress(host);
  std::string error;
  // Beyond loopback the camera is open to the network: by default only this machine's own
  // networks may use it, never the whole internet a forwarded port would reach.
  const std::optional<web::AddressFilter> filter =
      !allow.empty()
          ? web::AddressFilter::Parse(allow, error)
          : (loopback ? web::AddressFilter::AllowAll() : web::AddressFilter::Parse("local", error));
  // Parse reports its problem through error and gives no filter; AllowAll is chosen only for a
  // loopback listener given no --allow.
  if (!filter) {
    std::fprintf(stderr, "vidora-web: --allow: %s\n", error.c_str());
    return 2;
  }

  // libxml2 is initialised once here, before any other thread can parse ScanSettings, as the
  // library expects of threaded programs.
  xmlInitParser();
  // Writing to a client that hung up then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The handler only sets the flag; all shutdown work happens back in main once the loop notices
  // it.
  struct sigaction action {};
  action.sa_handler = [](int) { stopRequested = 1; };
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  web::ServiceLink link;
  // The lambda holds link by reference; link is declared before jobs and server, so it is
  // destroyed after them and stays valid for their whole lifetime.
  web::ScanJobs jobs([&link](const web::ScanRequest& request) { return link.Scan(request); });
  web::WebServer server(link, jobs, *filter);
  // With port 0 the system picks the port, so the address printed and announced below reads it
  // back from server.Port() instead of taking it from the argument.
  if (!server.Start(host, port, error)) {
    std::fprintf(stderr, "vidora-web: %s\n", error.c_str());
    return 1;
  }
  // Only an IPv6 host can contain a colon here, so brackets are put back for the URL form, e.g.
  // [::]:8750.
  const bool v6 = host.find(':') != std::string::npos;
  const std::string shown = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(server.Port());
  std::printf("vidora-web: the page is at http://%s/ (eSCL scanner at http://%s/eSCL)\n",
              shown.c_str(), shown.c_str());
  std::printf("vidora-web: clients allowed: %s\n", filter->Describe().c_str());
  std::fflush(stdout);

  // Declared outside the if so that an announcement lasts until main returns; it is destroyed
  // before the server and the link.
  web::DnsSdAdvertiser advertiser;
  if (dnssd && !loopback) {
    const web::ScannerIdentity identity = link.Identity();
    // The buffer is zeroed and one byte is held back, so the name stays terminated even if
    // gethostname truncates it.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    web::DnsSdRecord record;
    record.name = identity.makeAndModel + " on " + name;
    record.port = server.Port();
    // The TXT record is built from the camera's identity and the root URL printed above.
    record.txt = web::UscanTxt(identity.makeAndModel, identity.uuid, "http://" + shown + "/");
    advertiser.Start(record);
  }

  while (stopRequested == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Reached only after SIGINT or SIGTERM sets the flag; Stop runs here, before the objects are
  // destroyed at return.
  std::printf("vidora-web: stopping\n");
  std::fflush(stdout);
  server.Stop();
  return 0;
}
