// The scan jobs of the eSCL front and the page: at most one scanning at a time, run in order
// on one worker thread, their documents kept until fetched and deleted or until they expire.
//
// Thread-safe: the HTTP threads create, wait for, fetch and delete jobs while the worker runs
// them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "web/escl_documents.h"
#include "web/escl_settings.h"

namespace web {

// A finished scan: the encoded document, or why there is none.
struct ScanOutcome {
  std::shared_ptr<const std::string> document;  // null when the scan failed
  std::string contentType;
  int width = 0;
  int height = 0;
  std::string error;  // for the log and the page when `document` is null
};

class ScanJobs {
 public:
  // Runs one scan on the worker thread; may take seconds.
  using Scanner = std::function<ScanOutcome(const ScanRequest&)>;

  // Finished jobs kept at most; the oldest goes first.
  static constexpr std::size_t kMaxKept = 8;
  static constexpr std::chrono::minutes kExpiry{10};
  // Bytes of finished documents kept at most: a few 400 dpi colour pages.
  static constexpr std::size_t kMaxKeptBytes = std::size_t{256} << 20;

  explicit ScanJobs(Scanner scanner);
  ~ScanJobs();  // stops the worker after the scan it runs
  ScanJobs(const ScanJobs&) = delete;
  ScanJobs& operator=(const ScanJobs&) = delete;

  // The new job's id, or nothing while another job waits or scans.
  std::optional<std::string> Create(const ScanRequest& request);

  enum class Fetch {
    kReady,    // `out` holds the document
    kUnknown,  // no such job (never made, deleted or expired)
    kNoMore,   // its document was already transferred (`out` still holds it)
    kFailed,   // the scan failed (`out.error` says why)
    kTimeout,  // still scanning at the limit
  };
  // Waits up to `limit` for the job to finish. The document stays available until the caller
  // says it arrived whole (Transferred), so a download that breaks off can be asked again.
  Fetch WaitForDocument(const std::string& id, std::chrono::milliseconds limit, ScanOutcome& out);
  // The client received the whole document: the next NextDocument answers "no more".
  void Transferred(const std::string& id);
  // False for an unknown job. A job still scanning is cancelled: its result is dropped.
  bool Delete(const std::string& id);

  bool Busy();
  std::vector<JobInfo> Infos();

 private:
  struct Job {
    ScanRequest request;
    JobState state = JobState::kPending;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point finished;
    ScanOutcome outcome;
    bool transferred = false;
    bool cancelled = false;
  };
  void Run();
  void DropOld() VIDORA_REQUIRES(mutex_);
  bool BusyLocked() const VIDORA_REQUIRES(mutex_);

  Scanner scanner_;
  platform::Mutex mutex_;
  platform::ConditionVariable changed_;
  std::map<std::string, Job> jobs_ VIDORA_GUARDED_BY(mutex_);
  std::vector<std::string> queue_ VIDORA_GUARDED_BY(mutex_);
  bool stop_ VIDORA_GUARDED_BY(mutex_) = false;
  std::thread worker_;
};

}  // namespace web
