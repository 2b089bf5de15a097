// Snapshots end to end: the real service on the simulated camera, driven as clients drive it
// (client library, busctl), with the camera's faults and an unplug in the middle.
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/service_records.h"
#include "platform/shared_memory.h"
#include "service/VidoraClient.h"
#include "service_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using service::VidoraClient;

class SnapshotE2ETest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ReadSectionsHere();
    WriteServiceConfiguration(R"({"SleepInterval":"0"})");
    Sim({"arm", "open"});
    Sim({"scene", "add", "--generate", "text", "--x", "0", "--y", "0", "--angle", "4"});
  }

  static std::int32_t FrameId(VidoraClient& client) {
    std::int32_t id = -1;
    client.GetPreviewFrameExt(&id, nullptr, nullptr, nullptr, nullptr, nullptr);
    return id;
  }

  // The preview runs: a new frame id within the limit.
  static bool PreviewGoesOn(VidoraClient& client, std::chrono::milliseconds limit = 60s) {
    const std::int32_t first = FrameId(client);
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      const std::int32_t id = FrameId(client);
      if (id > 0 && id != first) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static bool WaitConnected(VidoraClient& client, std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      std::int32_t connection = 0;
      client.GetConnectionStatus(&connection);
      if (connection == 3) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static std::int32_t SnapshotCounter(VidoraClient& client) {
    std::int32_t counter = -1;
    client.GetServiceStatus3(0, &counter, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr);
    return counter;
  }

  // The snapshot result record as the service holds it (a phase field that runs nothing).
  static core::VidoraSnapshotResult Result(VidoraClient& client) {
    core::VidoraServiceCommand command;
    command.CaptureFullFrame = 0;
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(client.SetVidoraServiceSnapshot(core::Pack(command), &bytes), service::S_OK);
    auto result = core::UnpackResult(bytes);
    return result ? *result : core::VidoraSnapshotResult{};
  }

  // The published picture: width x height x channels bytes, not all of one value.
  static void ExpectPublished(const core::VidoraSnapshotResult& result) {
    ASSERT_GT(result.Width, 100);
    ASSERT_GT(result.Height, 100);
    auto section = platform::SharedMemorySection::Open(
        "Global\\vidora_FullImage", platform::SharedMemorySection::Mode::kReadOnly);
    ASSERT_NE(section, nullptr) << "no full-image section";
    const std::size_t bytes = static_cast<std::size_t>(result.Width) * result.Height *
                              static_cast<std::size_t>(std::max(result.Channels, 1));
    ASSERT_GE(section->Size(), bytes);
    const auto* data = static_cast<const std::uint8_t*>(section->Data());
    const auto [low, high] = std::minmax_element(data, data + bytes);
    EXPECT_GT(*high - *low, 100) << "a flat picture";
  }

  // Members of the saved configuration file.
  nlohmann::json Configuration() {
    std::ifstream in(root_ / "var/lib/orvanta/VidoraService/ServiceConfiguration.txt");
    return nlohmann::json::parse(in, nullptr, false);
  }
};

TEST_F(SnapshotE2ETest, OneCallSnapshotIsPublishedTimedAndReleased) {
  Child service = StartService();
  auto player = Player();
  ASSERT_TRUE(WaitConnected(*player));
  ASSERT_TRUE(PreviewGoesOn(*player));
  const std::int32_t before = SnapshotCounter(*player);

  ASSERT_EQ(player->FreezeSnapshot(), service::S_OK);
  EXPECT_EQ(SnapshotCounter(*player), before + 1);
  ExpectPublished(Result(*player));
  EXPECT_TRUE(PreviewGoesOn(*player)) << "the preview must go on after a snapshot";

  // The step durations reach the configuration file (written within half a second).
  nlohmann::json config;
  for (const auto end = Clock::now() + 5s; Clock::now() < end;) {
    config = Configuration();
    if (config.is_object() && config.contains("GlobalTimeMeasurement_0900")) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(config.is_object());
  for (const char* key : {"GlobalTimeMeasurement_0500", "GlobalTimeMeasurement_0510",
                          "GlobalTimeMeasurement_0690", "GlobalTimeMeasurement_0899",
                          "GlobalTimeMeasurement_0900", "GlobalTimeMeasurementTimestamp"}) {
    EXPECT_TRUE(config.contains(key)) << key << " in " << config.dump();
  }
  if (config.contains("GlobalTimeMeasurement_0900")) {
    const std::string value = config["GlobalTimeMeasurement_0900"].get<std::string>();
    EXPECT_EQ(value.rfind("FreezeFullFrameExt_complete_time!", 0), 0u) << value;
  }

  ASSERT_EQ(player->ReleaseSnapshot(), service::S_OK);
  EXPECT_EQ(platform::SharedMemorySection::Open("Global\\vidora_FullImage",
                                                platform::SharedMemorySection::Mode::kReadOnly),
            nullptr)
      << "released";
}

TEST_F(SnapshotE2ETest, PhasesOneByOneFromAnOutsideClient) {
  Child service = StartService();
  auto player = Player();
  ASSERT_TRUE(WaitConnected(*player));
  ASSERT_TRUE(PreviewGoesOn(*player));
  const std::int32_t before = SnapshotCounter(*player);

  // busctl speaks for a client without our library: the record as a plain byte array.
  auto phase = [&](int field) {
    core::VidoraServiceCommand command;
    command.CaptureFullFrame = field;
    command.Colormode = 1;
    command.Resolution = 150;
    const std::vector<std::uint8_t> bytes = core::Pack(command);
    std::vector<std::string> argv{"call",
                                  kName,
                                  kPath,
                                  kInterface,
                                  "SetVidoraServiceSnapshot",
                                  "ay",
                                  std::to_string(bytes.size())};
    for (std::uint8_t b : bytes) argv.push_back(std::to_string(b));
    const CommandResult r = Busctl(argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  };
  const std::string first = phase(2);
  EXPECT_EQ(first.rfind("iuay 0 1 616 ", 0), 0u) << first;
  // Between the phases the preview waits for the snapshot to finish. A frame the acquire thread
  // had grabbed before phase 1 took the camera may still be published: let it land first.
  std::this_thread::sleep_for(300ms);
  const std::int32_t frozen = FrameId(*player);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(FrameId(*player), frozen) << "no preview frame while the snapshot is active";
  phase(3);
  const std::string last = phase(4);
  EXPECT_EQ(last.rfind("iuay 0 1 616 ", 0), 0u) << last;

  EXPECT_EQ(SnapshotCounter(*player), before + 1);
  const core::VidoraSnapshotResult result = Result(*player);
  ExpectPublished(result);
  EXPECT_TRUE(PreviewGoesOn(*player));
}

TEST_F(SnapshotE2ETest, FailedReadAndFailedInitReportFailureAndThePreviewGoesOn) {
  Child service = StartService();
  auto player = Player();
  ASSERT_TRUE(WaitConnected(*player));
  ASSERT_TRUE(PreviewGoesOn(*player));

  struct Case {
    const char* fault;
  };
  for (const Case c : {Case{"getimage-fails"}, Case{"init-fails"}}) {
    SCOPED_TRACE(c.fault);
    const std::int32_t before = SnapshotCounter(*player);
    ASSERT_EQ(Tool("vidora-sim", {"fault", c.fault, "on"}).exitCode, 0);
    EXPECT_EQ(player->FreezeSnapshot(), service::S_FALSE);
    std::int32_t width = -7, height = -8, type = -9;
    EXPECT_EQ(player->FreezeSnapshotExt(&width, &height, &type), service::S_FALSE);
    EXPECT_EQ(std::vector<std::int32_t>({width, height, type}),
              std::vector<std::int32_t>({-7, -8, -9}))
        << "out-parameters untouched";
    // A failed read still counts as a device read; a failed init reaches no read.
    const std::int32_t reads = std::string(c.fault) == "getimage-fails" ? 2 : 0;
    EXPECT_EQ(SnapshotCounter(*player), before + reads);
    ASSERT_EQ(Tool("vidora-sim", {"fault", c.fault, "off"}).exitCode, 0);
    ASSERT_TRUE(WaitConnected(*player));
    EXPECT_TRUE(PreviewGoesOn(*player)) << "SnapshotActive must be cleared";
  }
  EXPECT_EQ(player->FreezeSnapshot(), service::S_OK) << "the camera works again";
}

TEST_F(SnapshotE2ETest, UnplugDuringTheDeviceReadFailsThePhaseAndReplugRestoresThePreview) {
  Child service = StartService();
  auto player = Player();
  ASSERT_TRUE(WaitConnected(*player));
  ASSERT_TRUE(PreviewGoesOn(*player));
  // Every grab takes 4 s longer: the unplug lands inside the snapshot's device work (waiting for
  // the preview's grab to end, or in its own read), even on a loaded machine.
  ASSERT_EQ(Tool("vidora-sim", {"fault", "slow-ms", "4000"}).exitCode, 0);
  auto snapshot = std::async(std::launch::async, [] {
    VidoraClient client(service::BusChoice::kSession);
    // The bus's own 25 s limit is too short for slowed grabs at a load of 20 and more.
    client.SetCallTimeout(90s);
    return client.FreezeSnapshot();
  });
  std::this_thread::sleep_for(1000ms);
  ASSERT_EQ(Tool("vidora-sim", {"unplug"}).exitCode, 0);
  ASSERT_EQ(snapshot.wait_for(100s), std::future_status::ready);
  EXPECT_EQ(snapshot.get(), service::S_FALSE);

  ASSERT_EQ(Tool("vidora-sim", {"fault", "slow-ms", "0"}).exitCode, 0);
  ASSERT_EQ(Tool("vidora-sim", {"plug"}).exitCode, 0);
  ASSERT_EQ(Tool("vidora-sim", {"arm", "open"}).exitCode, 0);
  ASSERT_TRUE(WaitConnected(*player, 30s));
  EXPECT_TRUE(PreviewGoesOn(*player)) << "SnapshotActive must be cleared";
  EXPECT_EQ(player->FreezeSnapshot(), service::S_OK);
}

TEST_F(SnapshotE2ETest, ConcurrentSnapshotsBothCompleteWhileStatusCallsKeepAnswering) {
  Child service = StartService();
  auto player = Player();
  ASSERT_TRUE(WaitConnected(*player));
  ASSERT_TRUE(PreviewGoesOn(*player));
  const std::int32_t before = SnapshotCounter(*player);
  // Each full-frame read takes a second longer, so the two snapshots overlap for sure.
  ASSERT_EQ(Tool("vidora-sim", {"fault", "slow-ms", "1000"}).exitCode, 0);

  auto take = [] {
    VidoraClient client(service::BusChoice::kSession);
    return client.FreezeSnapshot();
  };
  auto a = std::async(std::launch::async, take);
  auto b = std::async(std::launch::async, take);

  // Another client's status calls answer while the snapshots run.
  VidoraClient watcher(service::BusChoice::kSession);
  int answered = 0;
  auto slowest = Clock::duration::zero();
  while (a.wait_for(0ms) != std::future_status::ready ||
         b.wait_for(0ms) != std::future_status::ready) {
    const auto start = Clock::now();
    std::int32_t connection = 0;
    ASSERT_EQ(watcher.GetServiceStatus(nullptr, &connection, nullptr, nullptr, nullptr, nullptr),
              service::S_OK);
    slowest = std::max(slowest, Clock::now() - start);
    ++answered;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(a.get(), service::S_OK);
  EXPECT_EQ(b.get(), service::S_OK);
  EXPECT_GT(answered, 5);
  EXPECT_LT(slowest, 1500ms) << "a status call waited for a snapshot";
  EXPECT_EQ(SnapshotCounter(*player), before + 2);
  ASSERT_EQ(Tool("vidora-sim", {"fault", "slow-ms", "0"}).exitCode, 0);
  EXPECT_TRUE(PreviewGoesOn(*player));
}

}  // namespace
}  // namespace e2e
