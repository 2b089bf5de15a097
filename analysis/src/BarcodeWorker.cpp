// The barcode worker process: start, one request and answer within a time limit, stop.
#include "analysis/BarcodeWorker.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <opencv2/imgproc.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/log.h"

// Handed to posix_spawn, so the worker starts with the service's own environment.
extern char** environ;

namespace analysis {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left for poll: 0 once the deadline has passed, capped at 1,000,000 so the cast to
// int cannot overflow; a deadline 2.5 s ahead gives 2500.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1'000'000));
}

// Waits until `fd` is ready for `events`; false at the deadline or on a hang-up without data.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  // A poll cut short by a signal is retried with the time still left; a result of 0 (deadline
  // reached) or a real error gives false.
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // POLLHUP and POLLERR count as ready, so the send or recv that follows meets the closed socket
    // and reports kClosed instead of waiting out the deadline.
    return (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

// kTimeout makes the caller kill the worker; kClosed makes it reap the worker and learn how it
// ended.
enum class Io { kDone, kTimeout, kClosed };

Io SendAll(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!WaitReady(fd, POLLOUT, deadline)) return Io::kTimeout;
    // MSG_NOSIGNAL turns a send to a dead worker into an error instead of SIGPIPE; MSG_DONTWAIT
    // keeps a partial send from blocking past the deadline, and EAGAIN goes back to waiting.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Io::kClosed;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Io::kDone;
}

Io ReceiveAll(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!WaitReady(fd, POLLIN, deadline)) return Io::kTimeout;
    const ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // recv returning 0 means the worker closed its end.
    if (n <= 0) return Io::kClosed;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return Io::kDone;
}

}  // namespace

BarcodeWorker::BarcodeWorker(std::filesystem::path program)
    : program_(program.empty() ? DefaultProgram() : std::move(program)) {}

BarcodeWorker::~BarcodeWorker() {
  platform::MutexLocker lock(lock_);
  StopLocked(true);
}

std::filesystem::path BarcodeWorker::DefaultProgram() {
  // The environment variable wins when set and non-empty; if /proc/self/exe cannot be read, the
  // program is looked for in /usr/bin.
  if (const char* named = std::getenv("VIDORA_BARCODE_WORKER"); named && *named) return named;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::path("/usr/bin") : self.parent_path()) / "vidora-barcode-worker";
}

pid_t BarcodeWorker::Pid() const {
  platform::MutexLocker lock(lock_);
  return pid_;
}

int BarcodeWorker::Starts() const {
  platform::MutexLocker lock(lock_);
  return starts_;
}

bool BarcodeWorker::StartLocked(std::string& error) {
  int sockets[2] = {-1, -1};
  // CLOEXEC on both ends keeps them out of any spawned program; the worker gets its end only
  // through the dup2 actions below.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    error = std::string("no socket for the barcode worker: ") + std::strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The worker's standard input and output are its end of the socket (dup2 clears CLOEXEC).
  posix_spawn_file_actions_adddup2(&actions, sockets[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, sockets[1], STDOUT_FILENO);
  // A clean start whatever the service's threads block or ignore: no signal blocked, the
  // usual ones at their defaults (a worker that ignored SIGTERM would outlive a stop).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string program = program_.string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(sockets[1]);
  if (rc != 0) {
    ::close(sockets[0]);
    error = "cannot start " + program + ": " + std::strerror(rc);
    return false;
  }
  // State changes only after a successful spawn; starts_ counts successful spawns.
  pid_ = pid;
  socket_ = sockets[0];
  ++starts_;
  VLOG(Analysis, Debug) << "barcode worker " << pid << " started";
  return true;
}

std::string BarcodeWorker::StopLocked(bool kill, bool* crashed) {
  if (crashed) *crashed = false;
  // The socket is closed first, so a worker still writing meets a broken connection instead of
  // blocking.
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
  if (pid_ < 0) return {};
  int status = 0;
  pid_t done = 0;
  // Without a kill the worker gets up to 40 × 25 ms = 1 s to end by itself before it is killed
  // anyway.
  if (!kill) {
    // It closed its end: it is ending or has ended; give it a moment to be reaped.
    for (int i = 0; i < 40 && done == 0; ++i) {
      done = ::waitpid(pid_, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // done stays 0 when the worker was still running, so the SIGKILL and the blocking waitpid run
  // here; a signal death then counts as a crash only if this SIGKILL did not cause it.
  const bool killedHere = done == 0;
  if (killedHere) {
    ::kill(pid_, SIGKILL);
    while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  std::string how;
  if (done == pid_ && WIFSIGNALED(status)) {
    how = "ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
          (strsignal(WTERMSIG(status)) ? strsignal(WTERMSIG(status)) : "?") + ")";
    if (crashed) *crashed = !killedHere;
  } else if (done == pid_ && WIFEXITED(status)) {
    how = "exited with " + std::to_string(WEXITSTATUS(status));
  }
  pid_ = -1;
  return how;
}

BarcodeWorker::Exchange BarcodeWorker::ExchangeLocked(const cv::Mat& grey, std::int32_t types,
                                                      std::int32_t firstPass,
                                                      std::chrono::milliseconds limit,
                                                      Clock::time_point deadline,
                                                      barcode::WorkerAnswer& merged,
                                                      std::int32_t& lastPass, std::string& error) {
  const std::size_t rowBytes = static_cast<std::size_t>(grey.cols);
  const std::vector<std::uint8_t> header =
      barcode::EncodeRequestHeader(grey.cols, grey.rows, types, firstPass);
  // Frame: a 4-byte length in host byte order, then the header, then one byte a pixel; a colour
  // picture also counts one byte a pixel because it is sent in grey. For a 1000 × 800 picture that
  // is header size + 800000.
  const auto length = static_cast<std::uint32_t>(header.size() + rowBytes * grey.rows);
  Io io = SendAll(socket_, reinterpret_cast<const std::uint8_t*>(&length), sizeof length, deadline);
  if (io == Io::kDone) io = SendAll(socket_, header.data(), header.size(), deadline);
  if (io == Io::kDone && grey.channels() == 1 && grey.isContinuous()) {
    io = SendAll(socket_, grey.data, rowBytes * grey.rows, deadline);
  } else if (grey.channels() == 1) {
    for (int y = 0; io == Io::kDone && y < grey.rows; ++y) {
      io = SendAll(socket_, grey.ptr<std::uint8_t>(y), rowBytes, deadline);
    }
  } else {
    // A colour picture goes over in grey a band of rows at a time: a grey copy of a whole
    // 400 dpi page would stand 19 MB on top of the snapshot's peak.
    constexpr int kBandRows = 64;
    cv::Mat band;
    const int code = grey.channels() == 4 ? cv::COLOR_BGRA2GRAY : cv::COLOR_BGR2GRAY;
    for (int y = 0; io == Io::kDone && y < grey.rows; y += kBandRows) {
      // The last band is shorter: 1000 rows give 15 bands of 64 and one of 40.
      const int rows = std::min(kBandRows, grey.rows - y);
      cv::cvtColor(grey.rowRange(y, y + rows), band, code);
      // cvtColor writes a freshly laid-out grey band, so it is continuous and rowBytes (cols) is
      // its row length.
      io = SendAll(socket_, band.data, rowBytes * static_cast<std::size_t>(rows), deadline);
    }
  }
  // One answer a pass until the one marked last.
  while (io == Io::kDone) {
    std::uint32_t answerLength = 0;
    io = ReceiveAll(socket_, reinterpret_cast<std::uint8_t*>(&answerLength), sizeof answerLength,
                    deadline);
    if (io != Io::kDone) break;
    // Checked before the body is allocated, so a corrupt length cannot request a huge buffer.
    if (answerLength > barcode::kMaxAnswerBytes) {
      error = "the barcode worker sent an answer of " + std::to_string(answerLength) + " bytes";
      StopLocked(true);
      return Exchange::kFailed;
    }
    std::vector<std::uint8_t> body(answerLength);
    io = ReceiveAll(socket_, body.data(), body.size(), deadline);
    if (io != Io::kDone) break;
    auto answer = barcode::ParseAnswer(body);
    if (!answer) {
      StopLocked(true);
      error = "the barcode worker sent an answer that does not parse";
      return Exchange::kFailed;
    }
    merged.readableTypes = answer->readableTypes;
    // A negative status replaces everything merged from earlier passes.
    if (answer->status < 0) {
      // The reader could not be used at all: that is the whole reading's answer.
      merged = std::move(*answer);
      return Exchange::kFinished;
    }
    lastPass = answer->pass;
    for (barcode::WorkerCode& code : answer->codes) {
      // A code already reported by an earlier pass (SameCode) is not added twice, and the list
      // stops growing at kMaxCodes; status is the merged count.
      const bool known = std::any_of(merged.codes.begin(), merged.codes.end(),
                                     [&](const auto& c) { return barcode::SameCode(c, code); });
      if (!known && merged.codes.size() < barcode::kMaxCodes) {
        merged.codes.push_back(std::move(code));
      }
    }
    merged.status = static_cast<std::int32_t>(merged.codes.size());
    if (answer->more == 0) return Exchange::kFinished;
  }
  // A timeout kills the worker. Any other close reaps it without a kill, and only a death by its
  // own signal counts as kCrashed and allows a restart.
  if (io == Io::kTimeout) {
    StopLocked(true);
    error = "the barcode worker took longer than " + std::to_string(limit.count()) +
            " ms and was stopped";
    return Exchange::kFailed;
  }
  bool crashed = false;
  const std::string how = StopLocked(false, &crashed);
  error = "the barcode worker " + (how.empty() ? std::string("ended") : how);
  return crashed ? Exchange::kCrashed : Exchange::kFailed;
}

std::optional<barcode::WorkerAnswer> BarcodeWorker::Read(const cv::Mat& grey, std::int32_t types,
                                                         std::chrono::milliseconds limit,
                                                         std::string& error) {
  error.clear();
  if (grey.empty() ||
      (grey.type() != CV_8UC1 && grey.type() != CV_8UC3 && grey.type() != CV_8UC4)) {
    error = "the barcode worker reads 8-bit grey, BGR or BGRA pictures only";
    return std::nullopt;
  }
  platform::MutexLocker lock(lock_);
  // One deadline for the whole reading: restarted workers share the time left, they get no fresh
  // limit.
  const Clock::time_point deadline = Clock::now() + limit;
  barcode::WorkerAnswer merged;
  std::string crashes;
  for (std::int32_t firstPass = 0;;) {
    std::string problem;
    // A worker is started lazily, also after a crash; failing to start ends the reading with the
    // crashes so far.
    if (pid_ < 0 && !StartLocked(problem)) {
      error = crashes.empty() ? problem : crashes + "; " + problem;
      break;
    }
    // Starting one below firstPass makes failedPass equal firstPass when the worker dies before
    // answering any pass.
    std::int32_t lastPass = firstPass - 1;
    const Exchange exchange =
        ExchangeLocked(grey, types, firstPass, limit, deadline, merged, lastPass, problem);
    if (exchange == Exchange::kFinished) {
      error = crashes;
      // Codes found after a lost pass are returned with error naming the lost passes; an empty
      // result after a lost pass gives nothing instead.
      if (!crashes.empty() && merged.codes.empty() && merged.status >= 0) {
        // Every pass that ran found nothing, and one did not finish: no result rather than a
        // wrong "no codes".
        return std::nullopt;
      }
      return merged;
    }
    // A reader that crashed in a pass costs that pass: a fresh worker goes on with the next.
    const std::int32_t failedPass = lastPass + 1;
    const std::string what = problem + " in reading pass " + std::to_string(failedPass);
    crashes += crashes.empty() ? what : "; " + what;
    // Ends on a non-crash failure, or when no pass would remain after the lost one.
    if (exchange == Exchange::kFailed || failedPass + 1 >= barcode::kMaxPasses) {
      error = crashes;
      break;
    }
    firstPass = failedPass + 1;
  }
  // After a failure the codes merged so far are still returned, with error set; without any codes
  // there is no result.
  if (merged.codes.empty()) return std::nullopt;
  return merged;
}

}  // namespace analysis
