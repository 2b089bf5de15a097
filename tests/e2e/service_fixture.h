// End-to-end fixture: a private D-Bus daemon, a fresh root, and the real service program.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

namespace service {
class VidoraClient;
}

namespace e2e {

// The names an outside client speaks to, spelled out here rather than taken from the service's
// headers, so that a change of them fails the tests.
inline constexpr const char* kName = "com.orvanta.VidoraService1";
inline constexpr const char* kPath = "/com/orvanta/VidoraService1";
inline constexpr const char* kInterface = "com.orvanta.VidoraService1.IVidoraServer";

struct CommandResult {
  int exitCode = -1;  // 128 + signal when killed
  std::string out;
  std::string err;
};

// A started child process with its output in files.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, std::filesystem::path out, std::filesystem::path err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();  // kills and reaps a child still running

  pid_t Pid() const { return pid_; }
  // Hands the process over to the caller, who must reap it.
  pid_t Release() {
    const pid_t pid = pid_;
    pid_ = -1;
    return pid;
  }
  bool Running();
  // Waits up to `limit`; the exit code, or nothing when it is still running.
  std::optional<int> WaitFor(std::chrono::milliseconds limit);
  void Signal(int signal);
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exitCode_;
  std::filesystem::path out_, err_;
};

// Starts argv[0] (a path) with the current environment plus `env`.
Child Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& outputDir);
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         const std::filesystem::path& outputDir,
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

std::filesystem::path BinaryDir();  // the build's bin folder

// The datagrams systemd would receive on its notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;
  bool bound() const { return bound_; }
  // Everything received until a message contains `text`, or until the limit.
  std::string WaitFor(const std::string& text, std::chrono::milliseconds limit);
  // Drops what was received so far.
  void Clear() { received_.clear(); }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::string received_;
};

// A dbus-daemon of its own, with a configuration file in a temp folder.
class PrivateBus {
 public:
  // `policyInclude`: a bus policy file to include in a system-bus-like
  // configuration (default deny); empty: an open session-like bus.
  explicit PrivateBus(const std::filesystem::path& dir,
                      const std::filesystem::path& policyInclude = {});
  ~PrivateBus();
  const std::string& Address() const { return address_; }
  bool Started() const { return !address_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Environment for the service and for child clients.
  std::map<std::string, std::string> ServiceEnv() const;
  // The shared-memory prefix of this test's service (also valid once the bus is gone).
  static std::string ShmPrefix();
  // Starts ov_vidora_service and waits until it owns its bus name.
  Child StartService(std::map<std::string, std::string> extraEnv = {});
  bool WaitForName(bool owned, std::chrono::milliseconds limit);
  // Polls until the driver is available (GetServiceStatus writes its outputs).
  bool WaitForDriver(bool available, std::chrono::milliseconds limit);
  CommandResult Busctl(const std::vector<std::string>& args);
  // Runs one of the build's programs (vidoractl, vidora-sim, ...) as a client of this service.
  CommandResult Tool(const std::string& tool, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // vidora-sim with `args`, which must succeed.
  void Sim(const std::vector<std::string>& args);
  // The service's configuration file, written before the service starts.
  void WriteServiceConfiguration(const std::string& json);
  // Lets readers in this process open the sections the service creates (its name prefix);
  // undone by TearDown.
  void ReadSectionsHere();
  // A client that registers and plays, so that frames flow at full rate.
  std::unique_ptr<service::VidoraClient> Player();
  // Waits until `client` sees a published preview frame (the stream may run before its first
  // frame is out).
  bool WaitForFrame(service::VidoraClient& client,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

  std::filesystem::path dir_;   // temp folder of the test
  std::filesystem::path root_;  // $VIDORA_ROOT
  std::unique_ptr<PrivateBus> bus_;
};

}  // namespace e2e
