// Costs on the measured threads: a trace call with the flag off, a run-log mark,
// a driver-log line, a cached timing-heartbeat check.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "diagnostics/RunLog.h"
#include "diagnostics/clsTimingManager.h"
#include "diagnostics/clsWriteLogFile.h"
#include "diagnostics/driver_log.h"
#include "platform/paths.h"

namespace {

// Everything below a throw-away root, so the machine's own files stay untouched.
struct BenchRoot {
  BenchRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vidora-bench.XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
    setenv("VIDORA_ROOT", path.c_str(), 1);
    platform::EnsureDir(platform::TraceDir());
  }
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

BenchRoot& Root() {
  static BenchRoot root;
  return root;
}

void BM_TraceLogFlagOff(benchmark::State& state) {
  Root();
  diag::clsWriteLogFile writer;
  for (auto _ : state) diag::TraceLog("LED on");
}
BENCHMARK(BM_TraceLogFlagOff);

void BM_RunLogMarkTime(benchmark::State& state) {
  Root();
  diag::RunLog log;
  for (auto _ : state) log.MarkTime("01 AcquireThread_GetPreviewImage start");
}
BENCHMARK(BM_RunLogMarkTime);

void BM_LogText(benchmark::State& state) {
  Root();
  diag::OpenDriverLog();
  diag::SetDriverLogging(state.range(0));
  for (auto _ : state) diag::LogText("AcquireThread loop");
  diag::CloseDriverLog();
}
BENCHMARK(BM_LogText)->Arg(1)->Arg(0);

void BM_TimingActiveCached(benchmark::State& state) {
  Root();
  diag::clsTimingManager manager;
  for (auto _ : state) benchmark::DoNotOptimize(manager.IsTimingActive());
}
BENCHMARK(BM_TimingActiveCached);

}  // namespace

BENCHMARK_MAIN();
