// The service's interface under load: status calls from ten client connections while
// another client holds sixteen long calls. Starts a private bus and the real program.
//
// Counters: calls_per_s, p50_ms, p99_ms, and the ratios against the goal
// (5,000 calls/s, p99 below 5 ms): calls_vs_goal (above 1 is better) and
// p99_vs_goal (below 1 is better). VIDORA_BENCH_SECONDS sets the measuring time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sdbus-c++/sdbus-c++.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Status calls go to kInterface at kPath; the Stall calls that hold connections open go to
// kTestInterface.
constexpr const char* kName = "com.orvanta.VidoraService1";
constexpr const char* kPath = "/com/orvanta/VidoraService1";
constexpr const char* kInterface = "com.orvanta.VidoraService1.IVidoraServer";
constexpr const char* kTestInterface = "com.orvanta.VidoraService1.TestHooks";
constexpr int kStatusClients = 10;
constexpr int kLongCalls = 16;

// Spawns argv[0] through a PATH search, with the parent's environment followed by the extra
// entries, stdout written to out (created or truncated, mode 0600) and stderr discarded; returns
// -1 when spawning fails.
pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& out) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  environment.insert(environment.end(), env.begin(), env.end());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The char pointers point into argv and environment, which both outlive the spawn call.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Asks the process to end, then waits until it has so it is reaped; pids of 0 or below, as after a
// failed spawn, are skipped.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// A private session bus and the service on it, under a scratch root.
class Stack {
 public:
  // Steps run in a fixed order: scratch folder, bus config, bus, its address, the service on that
  // bus, then a readiness poll; each failure returns false with the reason in error.
  bool Start(std::string& error) {
    std::string pattern = (fs::temp_directory_path() / "vidora-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return Fail(error, "no scratch folder");
    dir_ = pattern;
    // The bus listens on a socket inside the scratch folder, and its policy allows any name to be
    // owned and any message to be sent.
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n  <listen>unix:path="
        << (dir_ / "bus").string()
        << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
           "</busconfig>\n";
    // --print-address=1 writes the address to descriptor 1, which Start redirects into
    // bus.address.
    bus_ = ::Start({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork",
                    "--nopidfile", "--print-address=1"},
                   {}, dir_ / "bus.address");
    // Polls up to 500 times, 10 ms apart (about 5 s); a missing file and a line without its
    // newline both count as not ready.
    for (int i = 0; i < 500 && address_.empty(); ++i) {
      std::ifstream in(dir_ / "bus.address");
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      // Complete once the line has its end.
      if (const auto end = text.find('\n'); end != std::string::npos) {
        address_ = text.substr(0, end);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    if (address_.empty()) return Fail(error, "dbus-daemon did not start");
    // The service binary is looked up next to this benchmark's own executable.
    const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "ov_vidora_service";
    fs::create_directories(dir_ / "root");
    // The service gets its own root and a shared-memory prefix that carries this process's pid.
    service_ = ::Start(
        {exe.string()},
        {"VIDORA_ROOT=" + (dir_ / "root").string(),
         "VIDORA_SHM_PREFIX=bench" + std::to_string(getpid()) + "_",
         "DBUS_SESSION_BUS_ADDRESS=" + address_, "VIDORA_BUS=session", "VIDORA_TEST_HOOKS=1"},
        dir_ / "service.out");
    if (service_ <= 0) return Fail(error, "cannot start " + exe.string());
    // Ready when a status call writes its outputs (the driver runs).
    auto proxy =
        sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(address_), kName, kPath);
    // Up to 200 attempts 50 ms apart, each call with a 1 s timeout (sdbus takes microseconds);
    // errors while the service is not yet reachable are swallowed.
    for (int i = 0; i < 200; ++i) {
      try {
        auto call = proxy->createMethodCall(kInterface, "GetServiceStatus");
        auto reply = proxy->callMethod(call, 1'000'000);
        std::int32_t hr = -1;
        std::uint32_t written = 0;
        // The reply is read as an int32 and then a uint32; only a non-zero second value counts as
        // ready.
        reply >> hr >> written;
        if (written != 0) return true;
      } catch (const sdbus::Error&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    return Fail(error, "the service did not come up");
  }
  // Also runs after a failed Start: pids still at -1 and an empty folder are skipped, and the
  // service is stopped before its bus.
  ~Stack() {
    Stop(service_);
    Stop(bus_);
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  const std::string& Address() const { return address_; }

 private:
  static bool Fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
  }
  fs::path dir_;
  std::string address_;
  pid_t bus_ = -1;
  pid_t service_ = -1;
};

// Nearest rank at index floor(p * (n - 1)), so 1000 values with p = 0.99 give index 989;
// nth_element reorders values in place, and a later call on the same vector stays correct. Empty
// input gives 0.
double Percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return values[index];
}

void BM_StatusCallsWhileLongCallsAreHeld(benchmark::State& state) {
  const char* text = std::getenv("VIDORA_BENCH_SECONDS");
  // Unset, zero, negative or non-numeric values fall back to 5 seconds.
  const int seconds = text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 5;
  Stack stack;
  std::string error;
  if (!stack.Start(error)) {
    // Without a running stack, the benchmark is reported as skipped with the reason instead of
    // being measured.
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    // One client with sixteen long calls outstanding for the whole measurement.
    auto holder = sdbus::createProxy(sdbus::createSessionBusConnectionWithAddress(stack.Address()),
                                     kName, kPath);
    std::atomic<int> held{0};
    for (int i = 0; i < kLongCalls; ++i) {
      // Each Stall is sent asynchronously with a 60 s timeout, and every reply or error bumps
      // held; its argument is (seconds + 3) * 1000, which is 8000 for the default 5.
      auto call = holder->createMethodCall(kTestInterface, "Stall");
      call << static_cast<std::uint32_t>((seconds + 3) * 1000);
      holder->callMethod(
          call, [&](sdbus::MethodReply&, const sdbus::Error*) { ++held; }, 60'000'000);
    }
    // A pause before the status clients start, so the long calls are already outstanding.
    std::this_thread::sleep_for(300ms);

    // Each client has its own latency vector, so no two threads share one; reserve keeps
    // reallocation out of the timed calls.
    std::vector<std::vector<double>> latencies(kStatusClients);
    std::atomic<long> failures{0};
    std::vector<std::thread> clients;
    // All clients stop at this one shared deadline.
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    for (int c = 0; c < kStatusClients; ++c) {
      clients.emplace_back([&, c] {
        auto proxy = sdbus::createProxy(
            sdbus::createSessionBusConnectionWithAddress(stack.Address()), kName, kPath);
        auto& mine = latencies[c];
        mine.reserve(200'000);
        while (Clock::now() < end) {
          const auto start = Clock::now();
          try {
            auto call = proxy->createMethodCall(kInterface, "GetServiceStatus");
            // Each call has a 5 s timeout; a failure is counted, and its time is not recorded.
            proxy->callMethod(call, 5'000'000);
          } catch (const sdbus::Error&) {
            ++failures;
            continue;
          }
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
      });
    }
    for (auto& client : clients) client.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    // Successful calls are divided by the configured seconds, so 30,000 calls over 5 s give 6,000
    // calls/s and a calls_vs_goal of 1.2.
    const double callsPerSecond = static_cast<double>(all.size()) / seconds;
    const double p50 = Percentile(all, 0.50);
    const double p99 = Percentile(all, 0.99);
    state.counters["calls_per_s"] = callsPerSecond;
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["calls_vs_goal"] = callsPerSecond / 5000.0;
    // Against the 5 ms goal, a p99 of 4 ms gives 0.8.
    state.counters["p99_vs_goal"] = p99 / 5.0;
    state.counters["failed_calls"] = static_cast<double>(failures.load());
    state.counters["long_calls_done"] = held.load();  // 0: all were still held while measuring
  }
}
// A single iteration, since the loop body is the whole measurement; its counters are reported as
// set.
BENCHMARK(BM_StatusCallsWhileLongCallsAreHeld)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
