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

  // Reads the codes of `types` in an 8-bit grey picture. Nothing when the worker could not be
  // started, died during the reading or exceeded `limit`: it is ended then and the next call
  // starts a fresh one. `error` tells what happened.
  std::optional<barcode::WorkerAnswer> Read(const cv::Mat& grey, std::int32_t types,
                                            std::chrono::milliseconds limit, std::string& error);

  // The worker's process id while one runs (for tests), else -1.
  pid_t Pid() const;
  // How many workers were started so far.
  int Starts() const;

 private:
  bool StartLocked(std::string& error) VIDORA_REQUIRES(lock_);
  // Ends the worker (killed unless it has already ended) and says how it ended.
  std::string StopLocked(bool kill) VIDORA_REQUIRES(lock_);

  const std::filesystem::path program_;
  mutable platform::Mutex lock_;
  pid_t pid_ VIDORA_GUARDED_BY(lock_) = -1;
  int socket_ VIDORA_GUARDED_BY(lock_) = -1;
  int starts_ VIDORA_GUARDED_BY(lock_) = 0;
};

}  // namespace analysis
