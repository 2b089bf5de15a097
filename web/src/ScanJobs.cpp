// The scan job table and its worker thread.
#include "web/ScanJobs.h"

#include <algorithm>
#include <cctype>

#include <pthread.h>

#include "platform/guid.h"
#include "platform/log.h"

namespace web {

namespace {

// A new GUID as text with its first and last character (the braces) removed, in lower case.
std::string NewJobId() {
  std::string text = platform::GuidToString(platform::NewGuid());
  text = text.substr(1, text.size() - 2);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

ScanJobs::ScanJobs(Scanner scanner) : scanner_(std::move(scanner)) {
  worker_ = std::thread([this] {
    // Names the thread "web-scan" for debuggers and process lists.
    pthread_setname_np(pthread_self(), "web-scan");
    Run();
  });
}

// The worker sees stop_ only between scans, so a scan in progress runs to its end. Queued jobs are
// not started.
ScanJobs::~ScanJobs() {
  {
    platform::MutexLocker lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

bool ScanJobs::BusyLocked() const {
  return std::any_of(jobs_.begin(), jobs_.end(), [](const auto& entry) {
    return entry.second.state == JobState::kPending || entry.second.state == JobState::kProcessing;
  });
}

bool ScanJobs::Busy() {
  platform::MutexLocker lock(mutex_);
  return BusyLocked();
}

// Expired and excess jobs are dropped first. Refusing while any job is pending or processing keeps
// at most one job in flight, so the queue holds at most one id.
std::optional<std::string> ScanJobs::Create(const ScanRequest& request) {
  platform::MutexLocker lock(mutex_);
  DropOld();
  if (BusyLocked()) return std::nullopt;
  std::string id = NewJobId();
  Job job;
  job.request = request;
  job.created = std::chrono::steady_clock::now();
  jobs_.emplace(id, std::move(job));
  queue_.push_back(id);
  changed_.notify_all();
  return id;
}

// Jobs finished more than kExpiry ago go first. Then the oldest finished jobs go until fewer than
// kMaxKept remain and their documents fit kMaxKeptBytes. For example, with 8 finished jobs the
// oldest is dropped, leaving 7 and room for the new one.
void ScanJobs::DropOld() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> finished;
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    const bool done =
        it->second.state != JobState::kPending && it->second.state != JobState::kProcessing;
    if (done && now - it->second.finished > kExpiry) {
      it = jobs_.erase(it);
      continue;
    }
    if (done) finished.emplace_back(it->second.finished, it->first);
    ++it;
  }
  // Room for one more finished job within the bounds, the oldest going first.
  std::sort(finished.begin(), finished.end());
  std::size_t bytes = 0;
  for (const auto& entry : finished) {
    const auto& document = jobs_.at(entry.second).outcome.document;
    bytes += document ? document->size() : 0;
  }
  for (std::size_t i = 0; i < finished.size(); ++i) {
    if (finished.size() - i < kMaxKept && bytes <= kMaxKeptBytes) break;
    const auto& document = jobs_.at(finished[i].second).outcome.document;
    bytes -= document ? document->size() : 0;
    jobs_.erase(finished[i].second);
  }
}

void ScanJobs::Run() {
  for (;;) {
    std::string id;
    ScanRequest request;
    {
      platform::MutexLocker lock(mutex_);
      // Waits for work or shutdown; shutdown wins even when a job is queued.
      changed_.wait(lock, [&]() VIDORA_REQUIRES(mutex_) { return stop_ || !queue_.empty(); });
      if (stop_) return;
      id = queue_.front();
      queue_.erase(queue_.begin());
      auto it = jobs_.find(id);
      // The job was deleted while it waited in the queue.
      if (it == jobs_.end()) continue;
      it->second.state = JobState::kProcessing;
      request = it->second.request;
    }
    ScanOutcome outcome;
    // The scanner runs without the lock, so HTTP threads can still query and delete meanwhile. An
    // exception becomes a failed outcome instead of ending the thread.
    try {
      outcome = scanner_(request);
    } catch (const std::exception& e) {
      outcome.document.reset();
      outcome.error = std::string("the scan failed: ") + e.what();
    }
    if (!outcome.document) {
      VLOG(Web, Warning) << "scan job " << id << " failed: " << outcome.error;
    }
    {
      platform::MutexLocker lock(mutex_);
      auto it = jobs_.find(id);
      if (it != jobs_.end()) {
        // Deleted during the scan: its result is dropped here, as Delete promised.
        if (it->second.cancelled) {
          jobs_.erase(it);
        } else {
          it->second.outcome = std::move(outcome);
          // A job is completed exactly when a document came back, otherwise it is aborted.
          it->second.state =
              it->second.outcome.document ? JobState::kCompleted : JobState::kAborted;
          it->second.finished = std::chrono::steady_clock::now();
        }
      }
    }
    // Wakes every WaitForDocument waiting on this job.
    changed_.notify_all();
  }
}

ScanJobs::Fetch ScanJobs::WaitForDocument(const std::string& id, std::chrono::milliseconds limit,
                                          ScanOutcome& out) {
  platform::MutexLocker lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Also true on shutdown, on deletion and on cancellation, so a waiter never sleeps through them
  // until the deadline.
  const auto settled = [&]() VIDORA_REQUIRES(mutex_) {
    const auto it = jobs_.find(id);
    return stop_ || it == jobs_.end() || it->second.cancelled ||
           (it->second.state != JobState::kPending && it->second.state != JobState::kProcessing);
  };
  // wait_until gives false only when the deadline passes with the job still unsettled.
  if (!changed_.wait_until(lock, deadline, settled)) return Fetch::kTimeout;
  const auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.cancelled) return Fetch::kUnknown;
  if (it->second.state == JobState::kPending || it->second.state == JobState::kProcessing) {
    return Fetch::kTimeout;  // stopping
  }
  if (it->second.state != JobState::kCompleted) {
    // The outcome is copied so the caller gets the error text; for a completed job the copy shares
    // the document buffer through the shared_ptr.
    out = it->second.outcome;
    return Fetch::kFailed;
  }
  out = it->second.outcome;
  return it->second.transferred ? Fetch::kNoMore : Fetch::kReady;
}

void ScanJobs::Transferred(const std::string& id) {
  platform::MutexLocker lock(mutex_);
  // An unknown or expired id is ignored.
  if (auto it = jobs_.find(id); it != jobs_.end()) it->second.transferred = true;
}

bool ScanJobs::Delete(const std::string& id) {
  platform::MutexLocker lock(mutex_);
  const auto it = jobs_.find(id);
  // A job already cancelled counts as gone, so a second Delete reports false.
  if (it == jobs_.end() || it->second.cancelled) return false;
  if (it->second.state == JobState::kProcessing) {
    // The camera is still busy with it: the worker drops the result when the scan ends.
    it->second.cancelled = true;
  } else {
    // A pending job is also taken off the queue, so the worker never starts it.
    std::erase(queue_, id);
    jobs_.erase(it);
  }
  changed_.notify_all();
  return true;
}

std::vector<JobInfo> ScanJobs::Infos() {
  platform::MutexLocker lock(mutex_);
  DropOld();
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::chrono::steady_clock::time_point, JobInfo>> sorted;
  for (const auto& [id, job] : jobs_) {
    JobInfo info;
    info.id = id;
    // Cancelled jobs are reported as canceled while their scan still runs. Each job has one image,
    // counted as completed and, until transferred, still to transfer.
    info.state = job.cancelled ? JobState::kCanceled : job.state;
    info.age = std::chrono::duration_cast<std::chrono::seconds>(now - job.created);
    info.imagesCompleted = job.state == JobState::kCompleted ? 1 : 0;
    info.imagesToTransfer = job.state == JobState::kCompleted && !job.transferred ? 1 : 0;
    sorted.emplace_back(job.created, std::move(info));
  }
  // Newest first, by creation time.
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<JobInfo> infos;
  for (auto& entry : sorted) infos.push_back(std::move(entry.second));
  return infos;
}

}  // namespace web
