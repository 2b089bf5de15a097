// The service program under load and from outside: many clients, lost bus, instance lock,
// file modes, watchdog, logind refusal, option order.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "service/VidoraClient.h"
#include "service/bus_names.h"
#include "service_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using service::BusChoice;
using service::VidoraClient;

// Long enough for an answer on a machine loaded far beyond its cores; a frozen service never
// answers at all.
constexpr std::uint64_t kCallTimeoutUs = 15'000'000;

int StressSeconds() {
  const char* text = std::getenv("VIDORA_STRESS_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 30;
}

// One client connection calling the interface with a short reply timeout, so
// that a frozen service shows as failed calls instead of a hung test.
class RawClient {
 public:
  explicit RawClient(const std::string& address)
      : proxy_(sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(address), kName,
                                  kPath)) {}

  // True when the service answered (with a reply or an error of its own).
  bool Call(const char* method, std::int32_t argument = -1, std::string* error = nullptr) {
    auto call = proxy_->createMethodCall(kInterface, method);
    if (argument >= 0) call << argument;
    return Send(call, kCallTimeoutUs, error);
  }
  // A call of the test interface that keeps a long-call worker busy.
  bool Stall(std::uint32_t milliseconds) {
    auto call = proxy_->createMethodCall(service::kTestInterfaceName, "Stall");
    call << milliseconds;
    return Send(call, 60'000'000, nullptr);
  }

 private:
  bool Send(sdbus::MethodCall& call, std::uint64_t timeoutUs, std::string* error) {
    try {
      proxy_->callMethod(call, timeoutUs);
      return true;
    } catch (const sdbus::Error& e) {
      if (error != nullptr) *error = e.getName() + ": " + e.getMessage();
      return e.getName() != "org.freedesktop.DBus.Error.Timeout" &&
             e.getName() != "org.freedesktop.DBus.Error.NoReply";
    }
  }

  std::unique_ptr<sdbus::IProxy> proxy_;
};

// Status pollers and switching clients at the same time: a reply object
// released under the call queue's lock froze the whole interface within
// seconds (the bus thread waited for the queue, the worker for the bus).
TEST_F(ServiceTest, TwentyPollersAndFourSwitchersNeverTimeOut) {
  Child service = StartService();
  ASSERT_TRUE(WaitForDriver(true, 5s));
#ifdef VIDORA_WITH_DRIVER
  // A plugged camera with its arm open, so the switches reach a device.
  const std::string sim = (BinaryDir() / "vidora-sim").string();
  RunCommand({sim, "plug"}, ServiceEnv(), dir_);
  RunCommand({sim, "arm", "open"}, ServiceEnv(), dir_);
#endif
  const auto end = Clock::now() + std::chrono::seconds(StressSeconds());
  std::atomic<long> calls{0};
  std::atomic<long> lost{0};
  std::mutex errorMutex;
  std::string firstError;
  auto note = [&](bool answered, const std::string& error) {
    ++calls;
    if (answered) return;
    ++lost;
    std::lock_guard lock(errorMutex);
    if (firstError.empty()) firstError = error;
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&] {
      RawClient client(bus_->Address());
      while (Clock::now() < end && lost == 0) {
        std::string error;
        note(client.Call("GetServiceStatus", -1, &error), error);
      }
    });
  }
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      RawClient client(bus_->Address());
      std::string error;
      note(client.Call("Register", 1, &error), error);
      for (int step = i; Clock::now() < end && lost == 0; ++step) {
        error.clear();
        switch (step % 4) {
          case 0:
            note(client.Call("LaserSwitch", step % 8 < 4 ? 1 : 0, &error), error);
            break;
          case 1:
            note(client.Call("LEDSwitch", step % 8 < 4 ? 1 : 0, &error), error);
            break;
          case 2:
            note(client.Call("Play", -1, &error), error);
            break;
          case 3:
            note(client.Call("Pause", -1, &error), error);
            break;
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(lost, 0) << firstError << " (after " << calls << " calls)";
  EXPECT_GT(calls, 1000);
  // Introspection still answers and SIGTERM still ends the process.
  EXPECT_EQ(Busctl({"introspect", kName, kPath, kInterface}).exitCode, 0);
  service.Signal(SIGTERM);
  const auto code = service.WaitFor(10s);
  ASSERT_TRUE(code.has_value()) << "SIGTERM did not end the service";
  EXPECT_EQ(*code, 0);
}

// Sixteen long calls occupy every long-call worker; status calls still answer at once.
TEST_F(ServiceTest, StatusCallsNeverWaitBehindLongCalls) {
  Child service = StartService();
  ASSERT_TRUE(WaitForDriver(true, 5s));
  std::vector<std::thread> stalls;
  std::atomic<int> stalled{0};
  for (int i = 0; i < 16; ++i) {
    stalls.emplace_back([&] {
      RawClient client(bus_->Address());
      if (client.Stall(3000)) ++stalled;
    });
  }
  std::this_thread::sleep_for(500ms);  // every stall is under way
  RawClient client(bus_->Address());
  Clock::duration worst{};
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    ASSERT_TRUE(client.Call("GetServiceStatus"));
    ASSERT_TRUE(client.Call("GetServiceStatus2"));
    worst = std::max(worst, Clock::now() - start);
  }
  for (auto& stall : stalls) stall.join();
  EXPECT_EQ(stalled, 16);
  // A few milliseconds on an idle machine; queued behind the stalls it takes 2.5 s.
  EXPECT_LT(worst, 500ms);
}

// The bus daemon goes away: the service ends in order with a failure code
// (systemd restarts it), instead of aborting.
TEST_F(ServiceTest, LostBusEndsTheServiceWithAFailureCode) {
  Child service = StartService();
  ASSERT_TRUE(WaitForDriver(true, 5s));
  bus_.reset();
  const auto code = service.WaitFor(15s);
  ASSERT_TRUE(code.has_value()) << "still running without a bus";
  EXPECT_EQ(*code, 1) << service.Err();
  EXPECT_NE((service.Out() + service.Err()).find("lost the bus connection"), std::string::npos)
      << service.Err();
}

// WATCHDOG=1 goes out only while the bus thread answers.
TEST_F(ServiceTest, WatchdogIsFedOnlyWhileTheBusThreadAnswers) {
  NotifySocket notify(dir_ / "notify");
  ASSERT_TRUE(notify.bound());
  Child service =
      StartService({{"NOTIFY_SOCKET", (dir_ / "notify").string()}, {"WATCHDOG_USEC", "1000000"}});
  ASSERT_NE(notify.WaitFor("READY=1", 5s).find("READY=1"), std::string::npos);
  notify.Clear();
  EXPECT_NE(notify.WaitFor("WATCHDOG=1", 2s).find("WATCHDOG=1"), std::string::npos);

  std::thread hang([&] {
    auto connection = sdbus::createSessionBusConnectionWithAddress(bus_->Address());
    auto proxy = sdbus::createProxy(*connection, kName, kPath);
    auto call = proxy->createMethodCall(service::kTestInterfaceName, "Hang");
    call << std::uint32_t{4000};
    try {
      proxy->callMethod(call, 10'000'000);
    } catch (const sdbus::Error&) {
    }
  });
  std::this_thread::sleep_for(1s);  // a beat already under way may still arrive
  notify.Clear();
  const std::string during = notify.WaitFor("WATCHDOG=1", 2s);
  hang.join();
  EXPECT_EQ(during.find("WATCHDOG=1"), std::string::npos) << "fed while the bus thread hung";
  notify.Clear();
  EXPECT_NE(notify.WaitFor("WATCHDOG=1", 3s).find("WATCHDOG=1"), std::string::npos);
}

// logind on the "system" bus refuses the sleep lock; its signals still suspend
// and resume the driver.
TEST_F(ServiceTest, RefusedSleepLockKeepsSuspendHandling) {
  constexpr const char* kManager = "org.freedesktop.login1.Manager";
  auto connection = sdbus::createSessionBusConnectionWithAddress(bus_->Address());
  connection->requestName("org.freedesktop.login1");
  auto logind = sdbus::createObject(*connection, "/org/freedesktop/login1");
  std::atomic<int> inhibitCalls{0};
  logind->registerMethod("Inhibit").onInterface(kManager).implementedAs(
      [&](const std::string&, const std::string&, const std::string&,
          const std::string&) -> sdbus::UnixFd {
        ++inhibitCalls;
        throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "not for you");
      });
  logind->registerSignal("PrepareForSleep").onInterface(kManager).withParameters<bool>();
  logind->registerSignal("PrepareForShutdown").onInterface(kManager).withParameters<bool>();
  logind->finishRegistration();
  connection->enterEventLoopAsync();

  Child service = StartService({{"DBUS_SYSTEM_BUS_ADDRESS", bus_->Address()}});
  ASSERT_TRUE(WaitForDriver(true, 5s));
  const auto end = Clock::now() + 5s;
  while (inhibitCalls == 0 && Clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_GT(inhibitCalls, 0) << "the service never asked logind";

  logind->emitSignal("PrepareForSleep").onInterface(kManager).withArguments(true);
  EXPECT_TRUE(WaitForDriver(false, 5s)) << "suspend was not handled";
  logind->emitSignal("PrepareForSleep").onInterface(kManager).withArguments(false);
  EXPECT_TRUE(WaitForDriver(true, 5s)) << "resume was not handled";
  service.Signal(SIGTERM);
  EXPECT_TRUE(service.WaitFor(10s).has_value());
  connection->leaveEventLoop();
}

// Any process may be called like the service; only the service's own lock
// keeps a second copy from starting.
TEST_F(ServiceTest, ProcessNamedLikeTheServiceDoesNotKeepItFromStarting) {
  const fs::path decoy = dir_ / "ov_vidora_decoy";
  fs::copy_file("/bin/sleep", decoy);
  Child lookalike = Spawn({decoy.string(), "60"}, ServiceEnv(), dir_);
  ASSERT_TRUE(lookalike.Running());
  Child service = StartService();
  EXPECT_TRUE(service.Running()) << service.Err();
  EXPECT_EQ(service.Err().find("already running"), std::string::npos);
}

// Started under umask 000, the service still creates nothing that anyone but
// its own account may change (the registry store alone is made readable to
// monitor programs of other accounts on purpose).
TEST_F(ServiceTest, FilesAreCreatedPrivateWhateverTheUmask) {
  const mode_t previous = umask(0);
  Child service = StartService();
  umask(previous);
  ASSERT_TRUE(WaitForDriver(true, 5s));
  service.Signal(SIGTERM);
  ASSERT_TRUE(service.WaitFor(10s).has_value());
  int checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    struct stat info {};
    ASSERT_EQ(lstat(entry.path().c_str(), &info), 0);
    if (S_ISLNK(info.st_mode)) continue;
    ++checked;
    EXPECT_EQ(info.st_mode & 0022, 0u)
        << entry.path() << " mode " << std::oct << (info.st_mode & 07777);
  }
  EXPECT_GT(checked, 3);
}

// The client-group option after the switch registers; alone it starts nothing.
TEST_F(ServiceTest, ClientGroupOptionRegistersInAnyOrderAndNeverStartsTheService) {
  const std::string exe = (BinaryDir() / "ov_vidora_service").string();
  const CommandResult svc = RunCommand({exe, "-Service", "--client-group=lp"}, ServiceEnv(), dir_);
  EXPECT_EQ(svc.exitCode, 0) << svc.err;
  EXPECT_NE(svc.out.find("Service: registration started"), std::string::npos) << svc.out;
  std::ifstream policy(root_ / "usr/share/dbus-1/system.d/com.orvanta.VidoraService1.conf");
  const std::string text((std::istreambuf_iterator<char>(policy)),
                         std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("group=\"lp\""), std::string::npos) << text;

  const CommandResult alone = RunCommand({exe, "--client-group=lp"}, ServiceEnv(), dir_, 5s);
  EXPECT_EQ(alone.exitCode, 2) << alone.out;
  EXPECT_NE(alone.err.find("--client-group"), std::string::npos);
}

}  // namespace
}  // namespace e2e
