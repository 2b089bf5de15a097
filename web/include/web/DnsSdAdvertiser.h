// Announces the eSCL scanner on the local network as a DNS-SD "_uscan._tcp" service through
// avahi-daemon. Without a reachable daemon it logs why and keeps trying in the background;
// nothing else depends on it.
//
// Thread-safe: Avahi's own poll thread does the work; Start and the destructor are called from
// the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace web {

struct DnsSdRecord {
  std::string name;  // the instance name users see, e.g. "Vidora 7750 on host"
  int port = 0;
  std::vector<std::string> txt;  // "key=value" entries
};

// The TXT entries of an eSCL scanner with our formats and modes.
std::vector<std::string> UscanTxt(const std::string& makeAndModel, const std::string& uuid,
                                  const std::string& adminUrl);

class DnsSdAdvertiser {
 public:
  DnsSdAdvertiser();
  ~DnsSdAdvertiser();
  DnsSdAdvertiser(const DnsSdAdvertiser&) = delete;
  DnsSdAdvertiser& operator=(const DnsSdAdvertiser&) = delete;

  // False (logged) when Avahi's poll loop cannot start; a missing daemon is not a failure.
  bool Start(DnsSdRecord record);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
