// End-to-end fixture: a private D-Bus daemon, a fresh root, and the real service program.
#include "service_fixture.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/shared_memory.h"
#include "service/VidoraClient.h"

// environ is this process's environment; Spawn copies it into each child, leaving out any name the
// caller overrides.
extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Streams the whole file into a string, so the file's current contents come back even while a
// child is still writing to it.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Turns a waitpid status into a shell-style code. A normal exit gives its exit status, and death
// by a signal gives 128 plus the signal number (SIGKILL, 9, gives 137). Anything else gives -1.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Numbers each spawn so that children sharing one output folder never share a file. It is atomic
// so that spawns from different threads still get distinct numbers.
std::atomic<int> spawnCounter{0};

}  // namespace

// Delegates to move assignment, which leaves other with pid -1 so that its destructor neither
// kills nor reaps the process.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

// Moves the pid, any recorded exit code and the output paths, and the source gives up its pid, so
// only one Child ever kills and reaps the process.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    pid_ = other.pid_;
    exitCode_ = other.exitCode_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    other.pid_ = -1;
  }
  return *this;
}

// Only a child still running is killed. It is then reaped for up to 5 s so that no zombie remains.
// A released or failed Child has pid -1 and is left alone.
Child::~Child() {
  if (pid_ > 0 && Running()) {
    kill(pid_, SIGKILL);
    WaitFor(5s);
  }
}

// A zero-limit WaitFor calls waitpid once, so a child that has exited is reaped here and its code
// kept.
bool Child::Running() { return pid_ > 0 && !WaitFor(0ms).has_value(); }

// A cached exit code is returned first, because a reaped pid can no longer be waited for.
// Otherwise it polls with WNOHANG every 10 ms. With a limit of 0 it checks once, since the
// deadline has already passed at the first check.
std::optional<int> Child::WaitFor(std::chrono::milliseconds limit) {
  if (exitCode_) return exitCode_;
  if (pid_ <= 0) return std::nullopt;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exitCode_ = DecodeStatus(status);
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// No signal is sent once the exit code is known, because the pid has been reaped by then.
void Child::Signal(int signal) {
  if (pid_ > 0 && !exitCode_) kill(pid_, signal);
}

// Each call rereads the output file, so the output of a running child so far is seen; PrivateBus
// polls its daemon's address this way.
std::string Child::Out() const { return ReadAll(out_); }
std::string Child::Err() const { return ReadAll(err_); }

// Each inherited entry is kept unless env names it, then the env entries are added, so env
// overrides values such as VIDORA_ROOT. For an entry without '=', find gives npos and the whole
// entry counts as the name.
Child Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& outputDir) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (env.count(name) == 0) environment.push_back(entry);
  }
  for (const auto& [name, value] : env) environment.push_back(name + "=" + value);

  // For example, the third spawn writes child3.out and child3.err in outputDir.
  const int n = ++spawnCounter;
  const fs::path out = outputDir / ("child" + std::to_string(n) + ".out");
  const fs::path err = outputDir / ("child" + std::to_string(n) + ".err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is /dev/null, so a child never reads the test's input. stdout and stderr go to the
  // numbered files, truncated on open.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child must not inherit our blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  // args and envp point into the strings of argv and environment, which stay alive until
  // posix_spawnp has returned.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH when args[0] has no slash, which lets dbus-daemon and busctl be
  // named plainly. On a nonzero result an empty Child with pid -1 is returned, and its WaitFor
  // yields nothing.
  const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Child();
  return Child(pid, out, err);
}

// A child still running at the limit yields exit code -1 and is killed and reaped by Child's
// destructor on return. Its output up to then is still returned.
CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const fs::path& outputDir,
                         std::chrono::milliseconds limit) {
  Child child = Spawn(argv, env, outputDir);
  CommandResult result;
  const auto code = child.WaitFor(limit);
  result.exitCode = code.value_or(-1);
  result.out = child.Out();
  result.err = child.Err();
  return result;
}

// Every program of the build lands in one folder, this test's among them.
fs::path BinaryDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

NotifySocket::NotifySocket(const fs::path& path) {
  // A datagram socket, matching the messages a notification sender writes.
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // snprintf cuts a path longer than sun_path rather than overflowing it.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // bound_ records whether bind worked; bind fails, for example, when a file already exists at the
  // path.
  bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // A 100 ms receive timeout keeps recv from outlasting WaitFor's deadline by more than that.
  timeval timeout{0, 100000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

NotifySocket::~NotifySocket() { close(fd_); }

// Each datagram is appended with a newline, so separate messages stay apart. Messages stay until
// Clear, so a text already received returns at once. recv errors and timeouts are ignored until
// the deadline.
std::string NotifySocket::WaitFor(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && received_.find(text) == std::string::npos) {
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) received_ += std::string(buffer, static_cast<std::size_t>(n)) + "\n";
  }
  return received_;
}

// With no policyInclude, it writes an open session bus where anyone may own any name and send
// anywhere. Otherwise it writes a system-type bus that denies owning names and method calls unless
// the appended include allows them.
PrivateBus::PrivateBus(const fs::path& dir, const fs::path& policyInclude) {
  const fs::path config = dir / "bus.conf";
  const fs::path addressFile = dir / "bus.address";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n";
    if (policyInclude.empty()) {
      out << "  <type>session</type>\n  <listen>unix:path=" << (dir / "bus").string()
          << "</listen>\n  <auth>EXTERNAL</auth>\n"
          << "  <policy context=\"default\">\n    <allow send_destination=\"*\" "
             "eavesdrop=\"true\"/>\n"
          << "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n";
    } else {
      // The default policy of a system bus: nobody owns names or calls methods
      // unless an included policy file says so.
      out << "  <type>system</type>\n  <listen>unix:path=" << (dir / "bus").string()
          << "</listen>\n  <auth>EXTERNAL</auth>\n"
          << "  <policy context=\"default\">\n"
          << "    <allow user=\"*\"/>\n    <deny own=\"*\"/>\n"
          << "    <deny send_type=\"method_call\"/>\n    <allow send_type=\"signal\"/>\n"
          << "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
          << "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
          << "    <allow receive_type=\"method_call\"/>\n    <allow "
             "receive_type=\"method_return\"/>\n"
          << "    <allow receive_type=\"error\"/>\n    <allow receive_type=\"signal\"/>\n"
          << "    <allow send_destination=\"org.freedesktop.DBus\" "
             "send_interface=\"org.freedesktop.DBus\"/>\n"
          << "    <allow send_destination=\"org.freedesktop.DBus\" "
             "send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
          << "  </policy>\n  <include>" << policyInclude.string() << "</include>\n";
    }
    out << "</busconfig>\n";
  }
  // --print-address=1 makes the daemon write its address on stdout, which Spawn sends to a file in
  // dir.
  Child daemon = Spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork",
                        "--nopidfile", "--print-address=1"},
                       {}, dir);
  pid_ = daemon.Pid();
  // Polls the output up to 500 times at 10 ms, about 5 s, for the first full line, the address. If
  // none arrives, address_ stays empty and Started() is false. A failed spawn gives pid -1 and
  // skips the loop.
  for (int i = 0; i < 500 && pid_ > 0; ++i) {
    std::string text = daemon.Out();
    if (auto end = text.find('\n'); end != std::string::npos) {
      address_ = text.substr(0, end);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The daemon outlives the Child wrapper; this object ends it.
  daemon.Release();
}

// The daemon was released from its Child, so this SIGTERM and blocking waitpid are the only stop
// and reap it gets.
PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

// mkdtemp replaces XXXXXX in place, so pattern becomes the created folder's path.
void ServiceTest::SetUp() {
  std::string pattern = (fs::temp_directory_path() / "vidora-e2e-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  // mkdtemp creates the folder with mode 0700; this widens it to 0755.
  chmod(dir_.c_str(), 0755);
  root_ = dir_ / "root";
  fs::create_directories(root_);
  setenv("VIDORA_ROOT", root_.c_str(), 1);
  bus_ = std::make_unique<PrivateBus>(dir_);
  ASSERT_TRUE(bus_->Started()) << "dbus-daemon did not start";
  // Points this process's session-bus clients, such as the VidoraClient in WaitForName, at the
  // private bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str(), 1);
  setenv("VIDORA_BUS", "session", 1);
}

// Unsets the prefix and removes the sections first, then stops the bus, then deletes the folder.
// remove_all takes an error_code so that a failure does not throw during teardown.
void ServiceTest::TearDown() {
  ::unsetenv("VIDORA_SHM_PREFIX");
  // A service ended with SIGKILL (every child still running when its test ends) cannot unlink
  // its sections; left alone they pile up in /dev/shm, run after run.
  platform::RemoveSectionsWithPrefix(ShmPrefix());
  bus_.reset();
  std::error_code error;
  fs::remove_all(dir_, error);
}

// Depends only on the test's process id, so ServiceEnv and TearDown build the same prefix; pid
// 4242 gives "e2e4242_".
std::string ServiceTest::ShmPrefix() { return "e2e" + std::to_string(getpid()) + "_"; }

// Needs bus_ from SetUp. In Spawn these entries override the inherited ones.
std::map<std::string, std::string> ServiceTest::ServiceEnv() const {
  return {{"VIDORA_ROOT", root_.string()},
          {"VIDORA_SHM_PREFIX", ShmPrefix()},
          {"DBUS_SESSION_BUS_ADDRESS", bus_->Address()},
          {"VIDORA_BUS", "session"},
          {"VIDORA_TEST_HOOKS", "1"}};
}

// The tool is taken from the test binary's own folder and run with ServiceEnv, with its output
// files in dir_.
CommandResult ServiceTest::Tool(const std::string& tool, const std::vector<std::string>& args,
                                std::chrono::milliseconds limit) {
  std::vector<std::string> argv{(BinaryDir() / tool).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, ServiceEnv(), dir_, limit);
}

void ServiceTest::Sim(const std::vector<std::string>& args) {
  const CommandResult r = Tool("vidora-sim", args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// Writes under root_, which is the service's VIDORA_ROOT, so it must come before StartService.
void ServiceTest::WriteServiceConfiguration(const std::string& json) {
  const fs::path folder = root_ / "var/lib/orvanta/VidoraService";
  fs::create_directories(folder);
  std::ofstream(folder / "ServiceConfiguration.txt") << json;
}

// Gives this process the same VIDORA_SHM_PREFIX that the service gets from ServiceEnv; TearDown
// unsets it.
void ServiceTest::ReadSectionsHere() {
  ::setenv("VIDORA_SHM_PREFIX", ShmPrefix().c_str(), 1);
}

// EXPECT is used because gtest's ASSERT cannot appear in a function returning a value, so a failed
// Register or Play is reported and the client is still returned.
std::unique_ptr<service::VidoraClient> ServiceTest::Player() {
  auto client = std::make_unique<service::VidoraClient>(service::BusChoice::kSession);
  EXPECT_EQ(client->Register(1), service::S_OK);
  EXPECT_EQ(client->Play(), service::S_OK);
  return client;
}

// available and status start at 0, so a failed call counts as no frame yet. It polls every 50 ms.
bool ServiceTest::WaitForFrame(service::VidoraClient& client, std::chrono::milliseconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    std::int32_t available = 0, status = 0;
    client.GetPreviewFrameExt(nullptr, nullptr, &available, &status, nullptr, nullptr);
    if (available == 1 && status == 1) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// extraEnv entries override ServiceEnv. The Child is returned even when the name never shows up,
// so its destructor still kills the service.
Child ServiceTest::StartService(std::map<std::string, std::string> extraEnv) {
  auto env = ServiceEnv();
  for (auto& [name, value] : extraEnv) env[name] = value;
  Child child = Spawn({(BinaryDir() / "ov_vidora_service").string()}, env, dir_);
  // A loaded machine (a parallel test run) can take well over ten seconds to start the service.
  EXPECT_TRUE(WaitForName(true, 30s)) << "the service did not take its bus name\n" << child.Err();
  return child;
}

// Checks ServiceRunning every 20 ms. With owned=false it waits for the name to be dropped, and it
// returns true at once when the state already matches.
bool ServiceTest::WaitForName(bool owned, std::chrono::milliseconds limit) {
  service::VidoraClient client(service::BusChoice::kSession);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (client.ServiceRunning() != owned) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// instances starts at -99 as a marker, and the driver counts as available once GetServiceStatus
// overwrites it. For example, a call that leaves -99 with available=false returns true.
bool ServiceTest::WaitForDriver(bool available, std::chrono::milliseconds limit) {
  service::VidoraClient client(service::BusChoice::kSession);
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::int32_t instances = -99;
    client.GetServiceStatus(&instances, nullptr, nullptr, nullptr, nullptr, nullptr);
    if ((instances != -99) == available) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// busctl is given the private bus by --address, so RunCommand passes no extra environment.
CommandResult ServiceTest::Busctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"busctl", "--address=" + bus_->Address()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, {}, dir_);
}

}  // namespace e2e
