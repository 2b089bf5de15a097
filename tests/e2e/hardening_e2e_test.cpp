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

#include "service/bus_names.h"
#include "service/vidora_client.h"
#include "service_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using service::BusChoice;
using service::VidoraClient;

constexpr const char* kName = "com.orvanta.VidoraService1";
constexpr const char* kPath = "/com/orvanta/VidoraService1";
constexpr const char* kInterface = "com.orvanta.VidoraService1.IVidoraServer";
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;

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

}  // namespace
}  // namespace e2e
