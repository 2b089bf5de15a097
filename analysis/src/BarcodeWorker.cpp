// The barcode worker process: start, one request and answer within a time limit, stop.
#include "analysis/BarcodeWorker.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/log.h"

extern char** environ;

namespace analysis {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count(), 1'000'000));
}

// Waits until `fd` is ready for `events`; false at the deadline or on a hang-up without data.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, RemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    return (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

enum class Io { kDone, kTimeout, kClosed };

Io SendAll(int fd, const std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!WaitReady(fd, POLLOUT, deadline)) return Io::kTimeout;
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
  pid_ = pid;
  socket_ = sockets[0];
  ++starts_;
  VLOG(Analysis, Debug) << "barcode worker " << pid << " started";
  return true;
}

std::string BarcodeWorker::StopLocked(bool kill) {
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
  if (pid_ < 0) return {};
  int status = 0;
  pid_t done = 0;
  if (!kill) {
    // It closed its end: it is ending or has ended; give it a moment to be reaped.
    for (int i = 0; i < 40 && done == 0; ++i) {
      done = ::waitpid(pid_, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  if (done == 0) {
    ::kill(pid_, SIGKILL);
    while ((done = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
  }
  std::string how;
  if (done == pid_ && WIFSIGNALED(status)) {
    how = "ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
          (strsignal(WTERMSIG(status)) ? strsignal(WTERMSIG(status)) : "?") + ")";
  } else if (done == pid_ && WIFEXITED(status)) {
    how = "exited with " + std::to_string(WEXITSTATUS(status));
  }
  pid_ = -1;
  return how;
}

std::optional<barcode::WorkerAnswer> BarcodeWorker::Read(const cv::Mat& grey, std::int32_t types,
                                                         std::chrono::milliseconds limit,
                                                         std::string& error) {
  error.clear();
  if (grey.empty() || grey.type() != CV_8UC1) {
    error = "the barcode worker reads 8-bit grey pictures only";
    return std::nullopt;
  }
  platform::MutexLocker lock(lock_);
  if (pid_ < 0 && !StartLocked(error)) return std::nullopt;
  const Clock::time_point deadline = Clock::now() + limit;

  const std::size_t rowBytes = static_cast<std::size_t>(grey.cols);
  const std::vector<std::uint8_t> header =
      barcode::EncodeRequestHeader(grey.cols, grey.rows, types);
  const auto length = static_cast<std::uint32_t>(header.size() + rowBytes * grey.rows);
  Io io = SendAll(socket_, reinterpret_cast<const std::uint8_t*>(&length), sizeof length, deadline);
  if (io == Io::kDone) io = SendAll(socket_, header.data(), header.size(), deadline);
  if (io == Io::kDone && grey.isContinuous()) {
    io = SendAll(socket_, grey.data, rowBytes * grey.rows, deadline);
  } else {
    for (int y = 0; io == Io::kDone && y < grey.rows; ++y) {
      io = SendAll(socket_, grey.ptr<std::uint8_t>(y), rowBytes, deadline);
    }
  }
  std::uint32_t answerLength = 0;
  std::vector<std::uint8_t> body;
  if (io == Io::kDone) {
    io = ReceiveAll(socket_, reinterpret_cast<std::uint8_t*>(&answerLength), sizeof answerLength,
                    deadline);
  }
  if (io == Io::kDone) {
    if (answerLength > barcode::kMaxAnswerBytes) {
      error = "the barcode worker sent an answer of " + std::to_string(answerLength) + " bytes";
      StopLocked(true);
      return std::nullopt;
    }
    body.resize(answerLength);
    io = ReceiveAll(socket_, body.data(), body.size(), deadline);
  }
  if (io == Io::kTimeout) {
    StopLocked(true);
    error = "the barcode worker took longer than " + std::to_string(limit.count()) +
            " ms and was stopped";
    return std::nullopt;
  }
  if (io == Io::kClosed) {
    const std::string how = StopLocked(false);
    error =
        "the barcode worker " + (how.empty() ? std::string("ended") : how) + " during the reading";
    return std::nullopt;
  }
  auto answer = barcode::ParseAnswer(body);
  if (!answer) {
    StopLocked(true);
    error = "the barcode worker sent an answer that does not parse";
  }
  return answer;
}

}  // namespace analysis
