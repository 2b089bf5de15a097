// Random calls of every interface method on a private bus: the service stays up and answers.
//
// Not part of the default test run: VIDORA_FUZZ_SECONDS sets the time (600 by default;
// CI runs a short variant). Each of four client connections calls randomly chosen
// methods with random arguments (edge values, random texts and byte records, and now
// and then a wrong signature); a fifth checks every two seconds that the service
// still answers. The counts are printed at the end.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include "service_fixture.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Method {
  std::string name;
  std::string inputs;  // one type character per argument ('a' stands for "ay")
};

// The methods and their input types, read from the interface description.
std::vector<Method> ReadMethods() {
  std::ifstream in(std::string(VIDORA_TEST_SOURCE_DIR) + "/service/com.orvanta.VidoraService1.xml");
  const std::string xml((std::istreambuf_iterator<char>(in)), {});
  std::vector<Method> methods;
  const std::regex method(R"re(<method name="(\w+)">([\s\S]*?)</method>)re");
  const std::regex input(R"re(type="([^"]+)" direction="in")re");
  for (std::sregex_iterator m(xml.begin(), xml.end(), method), end; m != end; ++m) {
    Method entry{(*m)[1], ""};
    const std::string body = (*m)[2];
    for (std::sregex_iterator a(body.begin(), body.end(), input); a != end; ++a) {
      const std::string type = (*a)[1];
      entry.inputs += type == "ay" ? 'a' : type[0];
    }
    // Ending the service is not what this run looks for.
    if (entry.name != "StopService") methods.push_back(entry);
  }
  return methods;
}

class Arguments {
 public:
  explicit Arguments(unsigned seed) : random_(seed) {}

  std::int32_t Int() {
    static const std::int32_t kEdges[] = {0,   1,   -1,  2,   27,     28,    99,      100,    101,
                                          200, 201, 400, 401, 0xC000, 65535, INT_MAX, INT_MIN};
    if (Pick(3) == 0) return static_cast<std::int32_t>(random_());
    return kEdges[Pick(std::size(kEdges))];
  }
  std::string Text() {
    static const char* kTexts[] = {"",
                                   "{}",
                                   "{\"cmd\":\"GetVersion\"}",
                                   "{\"cmd\":\"SetParameter\",\"Key\":\"NoSleep\",\"Value\":\"1\"}",
                                   "{\"cmd\":\"x\"",
                                   "[1,2]",
                                   "ServiceConfiguration",
                                   "Status",
                                   "{\"a\":{\"b\":[1,{\"c\":\"d\"}]}}"};
    if (Pick(2) == 0) return kTexts[Pick(std::size(kTexts))];
    std::string text(Pick(300), ' ');
    for (char& c : text) c = static_cast<char>(32 + Pick(95));
    return text;
  }
  std::vector<std::uint8_t> Bytes() {
    static const std::size_t kSizes[] = {0, 1, 135, 136, 137, 268, 616, 4096};
    std::vector<std::uint8_t> bytes(Pick(2) == 0 ? kSizes[Pick(std::size(kSizes))] : Pick(700));
    for (auto& b : bytes) b = Pick(4) == 0 ? 0xFF : static_cast<std::uint8_t>(Pick(256));
    return bytes;
  }
  double Real() { return std::uniform_real_distribution<double>(-1e9, 1e9)(random_); }

  void Append(sdbus::MethodCall& call, char type) {
    switch (type) {
      case 'i':
        call << Int();
        break;
      case 'u':
        call << static_cast<std::uint32_t>(Int());
        break;
      case 's':
        call << Text();
        break;
      case 'a':
        call << Bytes();
        break;
      case 'd':
        call << Real();
        break;
    }
  }
  // Mostly the method's own signature, sometimes a wrong one.
  std::string Signature(const std::string& own) {
    if (Pick(10) != 0) return own;
    std::string wrong(Pick(4), 'i');
    for (char& c : wrong) c = "iusad"[Pick(5)];
    return wrong;
  }
  std::size_t Pick(std::size_t n) { return n == 0 ? 0 : random_() % n; }

 private:
  std::mt19937 random_;
};

int FuzzSeconds() {
  const char* text = std::getenv("VIDORA_FUZZ_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 600;
}

TEST_F(ServiceTest, EveryMethodWithRandomArgumentsLeavesTheServiceAnswering) {
  const std::vector<Method> methods = ReadMethods();
  ASSERT_GE(methods.size(), 41u) << "the interface description was not read";
  Child service = StartService();
  ASSERT_TRUE(WaitForDriver(true, 5s));
#ifdef VIDORA_WITH_DRIVER
  RunCommand({(BinaryDir() / "vidora-sim").string(), "plug"}, ServiceEnv(), dir_);
  RunCommand({(BinaryDir() / "vidora-sim").string(), "arm", "open"}, ServiceEnv(), dir_);
#endif
  const auto end = Clock::now() + std::chrono::seconds(FuzzSeconds());
  std::atomic<long> calls{0}, refused{0}, unanswered{0};
  std::vector<std::thread> clients;
  for (unsigned c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      Arguments args(1234u + c);
      auto proxy = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(bus_->Address()),
                                      kName, kPath);
      while (Clock::now() < end) {
        const Method& method = methods[args.Pick(methods.size())];
        auto call = proxy->createMethodCall(kInterface, method.name);
        for (char type : args.Signature(method.inputs)) args.Append(call, type);
        ++calls;
        try {
          proxy->callMethod(call, 30'000'000);
        } catch (const sdbus::Error& e) {
          if (e.getName() == "org.freedesktop.DBus.Error.NoReply" ||
              e.getName() == "org.freedesktop.DBus.Error.Timeout") {
            ++unanswered;
          } else {
            ++refused;
          }
        }
        // Now and then the driver is brought back after a StopDriver.
        if (method.name == "StopDriver") {
          auto start = proxy->createMethodCall(kInterface, "StartDriver");
          try {
            proxy->callMethod(start, 30'000'000);
          } catch (const sdbus::Error&) {
          }
        }
      }
    });
  }
  int checks = 0, missed = 0;
  auto watcher = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(bus_->Address()),
                                    kName, kPath);
  while (Clock::now() < end) {
    std::this_thread::sleep_for(2s);
    ++checks;
    try {
      auto call = watcher->createMethodCall(kInterface, "GetServiceStatus");
      watcher->callMethod(call, 5'000'000);
    } catch (const sdbus::Error&) {
      ++missed;
    }
    if (!service.Running()) break;
  }
  for (auto& client : clients) client.join();
  std::printf(
      "method fuzz: %ld calls in %d s (%.0f/s), %ld refused with an error, %ld unanswered, "
      "%d of %d liveness checks missed\n",
      calls.load(), FuzzSeconds(), static_cast<double>(calls) / FuzzSeconds(), refused.load(),
      unanswered.load(), missed, checks);
  EXPECT_TRUE(service.Running()) << service.Err();
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(unanswered, 0);
  EXPECT_GT(calls, 0);
  service.Signal(SIGTERM);
  const auto code = service.WaitFor(15s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << service.Err();
}

}  // namespace
}  // namespace e2e
