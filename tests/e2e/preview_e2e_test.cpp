// Pictures and records end to end: the real service on the simulated camera, read as clients
// read them (client library, vidoractl, busctl).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/service_records.h"
#include "service/PreviewReader.h"
#include "service/VidoraClient.h"
#include "service_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using service::PreviewKind;
using service::PreviewReader;
using service::VidoraClient;

// Hashes a byte buffer with 64-bit FNV-1a: each byte is xored in and the result multiplied by the
// prime. An empty buffer returns the starting value unchanged. The hash serves only to compare
// whole copies of a frame with each other.
std::uint64_t Fnv(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Gives every test a fresh service fixture, reads the section files from the test directory and
// writes a configuration with no sleep between frames, all before any test body starts the
// service.
class PreviewE2ETest : public ServiceTest {
 protected:
  // The base SetUp has to run first so the test directory exists before sections are read and the
  // configuration is written into it.
  void SetUp() override {
    ServiceTest::SetUp();
    ReadSectionsHere();
    // Frames as fast as the camera delivers them.
    WriteServiceConfiguration(R"({"SleepInterval":"0"})");
  }
};

// Checks the double buffering in two ways. Frame ids only rise, and a step of one id switches
// buffers. Two readers copying at full speed also never get a mix of two frames.
TEST_F(PreviewE2ETest, FramesAlternateBuffersAndCopiesAreNeverTorn) {
  ASSERT_EQ(Tool("vidora-sim", {"arm", "open"}).exitCode, 0);
  Child service = StartService();
  auto player = Player();
  ASSERT_TRUE(WaitForFrame(*player));

  // Every new frame id arrives in the other buffer.
  std::int32_t lastId = -1, lastBuffer = -1;
  int changes = 0;
  // Polls every 5 ms until 20 id changes are seen or 20 s pass. Polling is faster than frames
  // arrive, so most polls repeat the same id, and repeats are not counted.
  for (const auto end = Clock::now() + 20s; changes < 20 && Clock::now() < end;) {
    std::int32_t id = -1, buffer = -1;
    ASSERT_EQ(player->GetPreviewFrameExt(&id, &buffer, nullptr, nullptr, nullptr, nullptr),
              service::S_OK);
    // The first poll only seeds lastId. Ids may skip when two frames are published between polls,
    // so the buffer rule applies only to a step of exactly one. For example, 41 then 42 must
    // change buffer, while 41 then 43 need not.
    if (lastId != -1 && id != lastId) {
      EXPECT_GT(id, lastId);
      if (id == lastId + 1) {
        EXPECT_NE(buffer, lastBuffer) << "frame " << id;
      }
      ++changes;
    }
    lastId = id;
    lastBuffer = buffer;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(changes, 20);

  // Two readers copy the front colour picture while the service publishes at full speed. Each
  // frame carries its own sensor noise, so two copies of the same frame id can only agree byte
  // for byte when neither mixed two frames.
  // With detection and the brightness correction every frame costs tens of milliseconds, and
  // the test machines are shared: a few hundred frames is what 150 s give.
  constexpr int kFrames = 300;
  // lock guards checksums, copies and lastError, which both reader threads share. The counters and
  // done are atomics so the loop condition and the final checks can read them.
  std::mutex lock;
  std::map<std::int32_t, std::uint64_t> checksums;
  std::map<std::int32_t, int> copies;
  std::atomic<int> mismatches{0}, failures{0};
  std::atomic<bool> done{false};
  std::string lastError;
  // Each reader opens its own client and preview reader, so the two copies race the publisher
  // independently. A reader gives up after more than 20 failed copies or 150 s, and both stop once
  // kFrames distinct ids have been hashed.
  auto reader = [&] {
    VidoraClient client(service::BusChoice::kSession);
    PreviewReader previews(client);
    service::PreviewCopy copy;
    int failed = 0;
    const auto end = Clock::now() + 150s;
    while (!done && Clock::now() < end) {
      if (previews.CopyFront(PreviewKind::kColour, false, false, &copy) != service::S_OK) {
        ++failures;
        std::lock_guard guard(lock);
        lastError = previews.LastError() + " / " + client.LastError();
        if (++failed > 20) return;
        continue;
      }
      const std::uint64_t sum = Fnv(copy.bytes);
      std::lock_guard guard(lock);
      // The first copy of an id records its hash. Any later copy of that id, from either thread,
      // must hash the same, or it counts as a torn copy.
      auto [it, fresh] = checksums.emplace(copy.frameId, sum);
      if (!fresh && it->second != sum) ++mismatches;
      ++copies[copy.frameId];
      // done is set under the lock but read without it in the while condition, which is why it is
      // atomic.
      if (static_cast<int>(checksums.size()) >= kFrames) done = true;
    }
  };
  std::thread first(reader), second(reader);
  first.join();
  second.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(failures, 0) << lastError;
  EXPECT_GE(static_cast<int>(checksums.size()), kFrames);
  int twice = 0;
  // Counts ids that were copied at least twice. With kFrames at 300, more than 75 ids need two
  // copies, or the mismatch check would have compared too little.
  for (const auto& [id, n] : copies) twice += n >= 2 ? 1 : 0;
  EXPECT_GT(twice, kFrames / 4) << "too few frames were copied by both readers to compare";
  // Consecutive frames differ: the checksum can tell frames apart.
  int distinct = 0, pairs = 0;
  // std::map iterates ids in ascending order, so map neighbours whose ids differ by one are
  // consecutive frames (for example 17 and 18). Neighbours with a gap between their ids are
  // skipped.
  for (auto it = checksums.begin(); it != checksums.end() && std::next(it) != checksums.end();
       ++it) {
    if (std::next(it)->first != it->first + 1) continue;
    ++pairs;
    distinct += std::next(it)->second != it->second ? 1 : 0;
  }
  EXPECT_GT(pairs, 0);
  EXPECT_EQ(distinct, pairs);
}

// For each simulated model the test sets the camera type, restarts the service and requires every
// picture kind the control tool writes to have that model's size. The large picture must be twice
// as wide and twice as high.
TEST_F(PreviewE2ETest, VidoractlWritesPicturesOfTheModelsSize) {
  struct Case {
    const char* type;
    int width, height;
  };
  // The two models swap width and height, so a picture written in the wrong orientation fails the
  // size check.
  for (const Case c : {Case{"7750", 687, 916}, Case{"7756", 916, 687}}) {
    SCOPED_TRACE(c.type);
    ASSERT_EQ(Tool("vidora-sim", {"camera", "--type", c.type}).exitCode, 0);
    ASSERT_EQ(Tool("vidora-sim", {"arm", "open"}).exitCode, 0);
    Child service = StartService();
    auto player = Player();
    ASSERT_TRUE(WaitForFrame(*player));
    // Turns on the compressed copies that the --compressed reads below depend on.
    ASSERT_EQ(Tool("vidoractl", {"command", "SharedMemCompressedBitmaps=1", "FastMode=1"}).exitCode,
              0);
    const fs::path colour = dir_ / "colour.png", gray = dir_ / "gray.png", bw = dir_ / "bw.png",
                   jpeg = dir_ / "jpeg.png", g4 = dir_ / "g4.png", large = dir_ / "large.png";
    // The switch reaches the acquire thread with one of the next frames: wait for the first
    // frame that carries its compressed copy (slow under load) before reading them all.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Each attempt fails until a frame with a compressed copy has been published. The loop retries
    // every 200 ms and fails the test after 30 s.
    while (Tool("vidoractl", {"preview", jpeg.string(), "--compressed"}).exitCode != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no compressed copy appeared";
      std::this_thread::sleep_for(200ms);
    }
    // One invocation writes all six pictures. Each "preview" word starts a new request with its
    // own options, and the call gets 90 s because every frame is slow under load.
    const CommandResult r = Tool(
        "vidoractl",
        {"preview",      colour.string(), "preview",   gray.string(), "--kind",  "gray",
         "preview",      bw.string(),     "--kind",    "bw",          "preview", jpeg.string(),
         "--compressed", "preview",       g4.string(), "--kind",      "bw",      "--compressed",
         "preview",      large.string(),  "--large"},
        90s);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    // The large picture is left out of this loop because its size is checked separately, as twice
    // the model's.
    for (const fs::path& path : {colour, gray, bw, jpeg, g4}) {
      const cv::Mat picture = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
      ASSERT_FALSE(picture.empty()) << path;
      EXPECT_EQ(picture.cols, c.width) << path;
      EXPECT_EQ(picture.rows, c.height) << path;
    }
    const cv::Mat big = cv::imread(large.string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(big.cols, 2 * c.width);
    EXPECT_EQ(big.rows, 2 * c.height);

    // Gray has equal channels, black and white only 0 and 255, both as pixels and as G4 bits.
    const cv::Mat grayPicture = cv::imread(gray.string(), cv::IMREAD_COLOR);
    std::vector<cv::Mat> channels;
    cv::split(grayPicture, channels);
    // With IMREAD_COLOR the channels come in blue, green, red order. Any pixel whose blue and red
    // values differ means the gray picture is not gray.
    EXPECT_EQ(cv::countNonZero(channels[0] != channels[2]), 0);
    const cv::Mat bwPicture = cv::imread(bw.string(), cv::IMREAD_GRAYSCALE);
    EXPECT_EQ(cv::countNonZero((bwPicture != 0) & (bwPicture != 255)), 0);
    // The white share must lie strictly between a quarter and all of the pixels. That shows the
    // picture holds both the page and darker content, rather than being blank or entirely white.
    const int white = cv::countNonZero(bwPicture);
    EXPECT_GT(white, bwPicture.total() / 4);  // the page
    EXPECT_LT(white, bwPicture.total());      // and its text and the desk
    const cv::Mat g4Picture = cv::imread(g4.string(), cv::IMREAD_GRAYSCALE);
    EXPECT_EQ(cv::countNonZero((g4Picture != 0) & (g4Picture != 255)), 0);

    // Each case stops the service and waits up to 10 s for it to exit, because the next case
    // restarts it with another camera type.
    service.Signal(SIGTERM);
    ASSERT_TRUE(service.WaitFor(10s).has_value());
  }
}

// Calls the interface directly through busctl and compares the raw reply text. The status record's
// packed bytes are unpacked with the core record reader.
TEST_F(PreviewE2ETest, BusctlReadsFramesAndRecords) {
  ASSERT_EQ(Tool("vidora-sim", {"arm", "closed"}).exitCode, 0);
  Child service = StartService();
  ASSERT_TRUE(WaitForDriver(true, 5s));
  auto call = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"call", kName, kPath, kInterface};
    argv.insert(argv.end(), args.begin(), args.end());
    return Busctl(argv);
  };
  // No stream with the arm closed.
  CommandResult r = call({"GetPreviewFrameExt"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // With the arm closed, the first 24 characters pin reply code 0, frame id and buffer -1, and no
  // available frame, in the field order read out further down. The rest of the reply is not
  // compared.
  EXPECT_EQ(r.out.substr(0, 24), "iuiiiiii 0 55 -1 -1 0 0 ");
  r = call({"GetPreviewFrame"});
  EXPECT_EQ(r.out, "iuiii 0 7 -1 -1 0\n");

  ASSERT_EQ(Tool("vidora-sim", {"arm", "open"}).exitCode, 0);
  auto player = Player();
  ASSERT_TRUE(WaitForFrame(*player));
  r = call({"GetPreviewFrameExt"});
  std::istringstream fields(r.out);
  std::string signature;
  int hr = -1, written = -1, id = -1, buffer = -1, available = -1;
  // busctl prints the signature and then each value separated by spaces, so stream extraction
  // reads them in reply order.
  fields >> signature >> hr >> written >> id >> buffer >> available;
  EXPECT_EQ(signature, "iuiiiiii");
  EXPECT_EQ(hr, 0);
  EXPECT_EQ(written, 63);
  EXPECT_GT(id, 0);
  EXPECT_TRUE(buffer == 1 || buffer == 2) << r.out;
  EXPECT_EQ(available, 1);

  r = call({"GetVidoraServiceStatus"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream status(r.out);
  int length = 0;
  status >> signature >> hr >> written >> length;
  EXPECT_EQ(signature, "iuay");
  EXPECT_EQ(written, 1);
  EXPECT_EQ(length, 268);
  std::vector<std::uint8_t> bytes;
  // An ay value is printed as its length followed by each byte in decimal. Reading ints until the
  // stream ends collects all the bytes, and exactly 268 must arrive before unpacking.
  for (int b; status >> b;) bytes.push_back(static_cast<std::uint8_t>(b));
  ASSERT_EQ(bytes.size(), 268u);
  auto record = core::UnpackStatus(bytes);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ConnectionStatus, 3);
  EXPECT_EQ(record->LiveStream, 1);
  EXPECT_EQ(record->ProductId, 7750);

  // A command of the wrong length is refused with E_INVALIDARG and no result.
  r = call({"SetVidoraServiceCommand", "ay", "0"});
  // busctl takes an ay argument as a count followed by that many bytes. "0" therefore sends an
  // empty array, and the next call sends 300 ones.
  EXPECT_EQ(r.out, "iuay -2147024809 0 0\n") << r.err;
  std::vector<std::string> tooLong{"SetVidoraServiceCommand", "ay", "300"};
  for (int i = 0; i < 300; ++i) tooLong.push_back("1");
  r = call(tooLong);
  EXPECT_EQ(r.out, "iuay -2147024809 0 0\n") << r.err;
  // An 8-byte command (AutoCrop 1, pause width 250) asks for no preview result.
  r = call({"SetVidoraServiceCommand", "ay", "8", "1", "0", "0", "0", "250", "0", "0", "0"});
  EXPECT_EQ(r.out, "iuay 0 0 0\n") << r.err;
}

// Sets fields through the control tool, polls the JSON status until they show, then unplugs the
// camera to see the status reset. Finally a misspelled field name must be refused.
TEST_F(PreviewE2ETest, StatusJsonFollowsTheCameraAndCommandsNameUnknownFields) {
  ASSERT_EQ(Tool("vidora-sim", {"arm", "open"}).exitCode, 0);
  Child service = StartService();
  auto player = Player();
  ASSERT_TRUE(WaitForFrame(*player));

  CommandResult r = Tool("vidoractl", {"command", "AutoCrop=1", "Contrast=70", "CapturePreview=1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto result = nlohmann::json::parse(r.out);
  EXPECT_EQ(result["FrameAvailable"], 1);
  EXPECT_EQ(result["Width"], 687);
  EXPECT_EQ(result["Height"], 916);
  EXPECT_EQ(result["corners"].size(), 4u);

  nlohmann::json status;
  // Reruns the status command every 200 ms for up to 5 s and leaves the last parsed reply in
  // status for the checks that follow. A failing command ends the wait at once with false.
  const auto until = [&](auto condition) {
    for (const auto end = Clock::now() + 5s; Clock::now() < end;) {
      const CommandResult s = Tool("vidoractl", {"status", "--json"});
      if (s.exitCode != 0) return false;
      status = nlohmann::json::parse(s.out);
      if (condition()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  };
  ASSERT_TRUE(until([&] { return status["AutoCrop"] == 1; })) << status.dump();
  EXPECT_EQ(status["Contrast"], 70);
  EXPECT_EQ(status["ProductId"], 7750);
  EXPECT_EQ(status["SerialNumberString"].get<std::string>().size(), 16u);
  EXPECT_EQ(status["corners"].size(), 4u);
  EXPECT_TRUE(status["documents"].is_array());
  for (const char* field : {"Corner1X", "ArmStatus", "DetectionAux", "LiveStream", "FastMode"}) {
    EXPECT_TRUE(status.contains(field)) << field;
  }

  // Unplugged: the no-camera object answers.
  ASSERT_EQ(Tool("vidora-sim", {"unplug"}).exitCode, 0);
  ASSERT_TRUE(until([&] { return status["ConnectionStatus"] == 0; })) << status.dump();
  EXPECT_EQ(status["ProductId"], 0);
  EXPECT_EQ(status["LiveStream"], 0);

  // Colourmode is not a known field, so the tool must exit with code 2 and name that field on
  // standard error.
  r = Tool("vidoractl", {"command", "AutoCrop=1", "Colourmode=2"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("unknown field Colourmode"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace e2e
