// The barcode worker process seen from the service: started on the first reading, restarted
// after it died, each picture read within a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <opencv2/core/mat.hpp>
#include <sys/types.h>

#include "barcode/worker_protocol.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace analysis {

// Thread-safe: one reading at a time; a second caller waits for the first.
class BarcodeWorker {
 public:
  // `program` is the worker executable; DefaultProgram() when empty.
  explicit BarcodeWorker(std::filesystem::path program = {});
  ~BarcodeWorker();
  BarcodeWorker(const BarcodeWorker&) = delete;
  BarcodeWorker& operator=(const BarcodeWorker&) = delete;

  // VIDORA_BARCODE_WORKER, else vidora-barcode-worker beside the running program.
  static std::filesystem::path DefaultProgram();

  // Reads the codes of `types` in an 8-bit picture, pass by pass as the worker reports them
  // (a BGR or BGRA picture is read in grey, converted as it is sent). A worker that crashes in a
  // pass is replaced and the reading goes on with the next pass; one that exceeds `limit`, sends
  // what does not parse or ends otherwise is ended and the reading stops there. Nothing when no
  // code was found and some pass did not finish; otherwise the codes found, with `error` telling
  // which passes were lost (empty when none).
  std::optional<barcode::WorkerAnswer> Read(const cv::Mat& grey, std::int32_t types,
                                            std::chrono::milliseconds limit, std::string& error);

  // The worker's process id while one runs (for tests), else -1.
  pid_t Pid() const;
  // How many workers were started so far.
  int Starts() const;

 private:
  using Clock = std::chrono::steady_clock;
  enum class Exchange { kFinished, kCrashed, kFailed };

  bool StartLocked(std::string& error) VIDORA_REQUIRES(lock_);
  // Ends the worker (killed unless it has already ended) and says how it ended; `crashed`
  // tells whether it had ended by a signal of its own.
  std::string StopLocked(bool kill, bool* crashed = nullptr) VIDORA_REQUIRES(lock_);
  // One request from `firstPass` on, its answers merged into `merged`; `lastPass` is the last
  // pass answered.
  Exchange ExchangeLocked(const cv::Mat& grey, std::int32_t types, std::int32_t firstPass,
                          std::chrono::milliseconds limit, Clock::time_point deadline,
                          barcode::WorkerAnswer& merged, std::int32_t& lastPass, std::string& error)
      VIDORA_REQUIRES(lock_);

  const std::filesystem::path program_;
  mutable platform::Mutex lock_;
  pid_t pid_ VIDORA_GUARDED_BY(lock_) = -1;
  int socket_ VIDORA_GUARDED_BY(lock_) = -1;
  int starts_ VIDORA_GUARDED_BY(lock_) = 0;
};

}  // namespace analysis
