// Barcodes end to end: codes printed on simulated labels are read in the snapshot by the real
// service, handed out through the JSON information, restricted by the configured region, and a
// reader that dies on a picture costs that one reading only.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/VidoraClient.h"
#include "service_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kSnapshotLimit = 180s;

struct Label {
  const char* kind;
  const char* x;
  const char* y;
  const char* angle;
  const char* width;
  const char* height;
  const char* payload;
  const char* type;
};

// Two labels in the upper half of the document area, two in the lower.
const Label kLabels[] = {
    {"qr", "-55", "-80", "4", "50", "50", "VIDORA-E2E-QR-2026", "QRCode"},
    {"datamatrix", "55", "-80", "-3", "40", "40", "VIDORA-DATAMATRIX-E2E-2026", "DataMatrix"},
    {"code128", "-50", "80", "2", "90", "35", "E2E-128-4711", "Code128"},
    {"ean13", "60", "80", "-2", "60", "35", "4006381333931", "EAN13"},
};

class BarcodeE2ETest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    WriteServiceConfiguration(R"({"SleepInterval":"0"})");
  }
  void TearDown() override {
    client_.reset();  // before its bus goes away
    ServiceTest::TearDown();
  }

  void Lay(const Label& l) {
    Sim({"scene", "add", "--generate", l.kind, "--x", l.x, "--y", l.y, "--angle", l.angle,
         "--width", l.width, "--height", l.height, "--payload", l.payload});
  }

  Child Start(const std::vector<Label>& labels, std::map<std::string, std::string> env = {}) {
    Sim({"reset"});
    Sim({"camera", "--type", "7750"});
    Sim({"arm", "open"});
    Sim({"scene", "clear"});
    for (const Label& l : labels) Lay(l);
    Child service = StartService(std::move(env));
    client_ = Player();
    return service;
  }

  bool WaitForPreview() {
    for (const auto end = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < end;) {
      std::int32_t available = 0, status = 0, connection = 0;
      client_->GetPreviewFrameExt(nullptr, nullptr, &available, &status, nullptr, nullptr);
      client_->GetConnectionStatus(&connection);
      if (available == 1 && status == 1 && connection == 3) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void Configure(const std::string& text) {
    std::int32_t result = 99;
    ASSERT_EQ(client_->SetJsonCommand(text, &result), service::S_OK);
  }

  // A colour snapshot of the whole area through vidoractl; its exit code. The reading's cost
  // grows with the delivered picture: each test takes the smallest resolution that shows its
  // point.
  int Snapshot(int dpi, const std::vector<std::string>& extra = {}, CommandResult* out = nullptr) {
    std::vector<std::string> args{"snapshot", (dir_ / "page.png").string(), "--color", "--dpi",
                                  std::to_string(dpi)};
    args.insert(args.end(), extra.begin(), extra.end());
    const CommandResult r = Tool("vidoractl", args, kSnapshotLimit);
    if (out) *out = r;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // VIDORA_E2E_KEEP names a folder that keeps the delivered pictures for a look.
    if (const char* keep = std::getenv("VIDORA_E2E_KEEP"); keep && r.exitCode == 0) {
      fs::copy_file(dir_ / "page.png",
                    fs::path(keep) / ("barcodes" + std::to_string(++kept_) + ".png"),
                    fs::copy_options::overwrite_existing);
    }
    return r.exitCode;
  }

  // The "BarcodeResult" information: its text (null when none) and result code.
  std::pair<nlohmann::json, std::int32_t> Result() {
    std::string text = "unwritten";
    std::int32_t result = 99;
    EXPECT_EQ(client_->GetJsonInformation("BarcodeResult", &text, &result), service::S_OK);
    if (text.empty()) return {nullptr, result};
    return {nlohmann::json::parse(text, nullptr, false), result};
  }

  nlohmann::json Truth() {
    const CommandResult r = Tool("vidora-sim", {"truth"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  std::unique_ptr<service::VidoraClient> client_;
  int kept_ = 0;
};

// The reading of the code with `text` in a "BarcodeResult" object, or null.
nlohmann::json CodeWithText(const nlohmann::json& result, const std::string& text) {
  if (!result.is_object()) return nullptr;
  for (const auto& [key, code] : result.items()) {
    if (key != "BarcodeCount" && code.is_array() && !code.empty() && code[0] == text) return code;
  }
  return nullptr;
}

// Checks a code's type and box against where the simulator laid its label in the uncut picture
// of `dpi`: the box lies on the label and covers the label's centre.
void ExpectOnLabel(const nlohmann::json& code, const Label& label, const nlohmann::json& truth,
                   int index, int dpi) {
  SCOPED_TRACE(label.payload);
  ASSERT_TRUE(code.is_array()) << "not read";
  ASSERT_EQ(code.size(), 8u) << code.dump();
  EXPECT_EQ(code[1], label.type);
  const int left = std::stoi(code[2].get<std::string>());
  const int top = std::stoi(code[3].get<std::string>());
  const int right = std::stoi(code[4].get<std::string>());
  const int bottom = std::stoi(code[5].get<std::string>());
  const auto& quad = truth["documents"].at(index)["delivered"][std::to_string(dpi)];
  double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9, cx = 0, cy = 0;
  for (int i = 0; i < 4; ++i) {
    const double x = quad[i][0].get<double>(), y = quad[i][1].get<double>();
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
    cx += x / 4;
    cy += y / 4;
  }
  const double kSlack = 15.0 * dpi / 300;  // about 1.3 mm
  EXPECT_GE(left, minX - kSlack);
  EXPECT_LE(right, maxX + kSlack);
  EXPECT_GE(top, minY - kSlack);
  EXPECT_LE(bottom, maxY + kSlack);
  EXPECT_LT(left, cx);
  EXPECT_GT(right, cx);
  EXPECT_LT(top, cy);
  EXPECT_GT(bottom, cy);
}

TEST_F(BarcodeE2ETest, CodesOnLabelsAreReadInTheSnapshotWithTextTypeAndPosition) {
  Child service = Start({std::begin(kLabels), std::end(kLabels)});
  ASSERT_TRUE(WaitForPreview());
  const nlohmann::json truth = Truth();
  ASSERT_TRUE(truth.is_object());

  Configure(
      R"({"cmd":"barcodeconfiguration","BarcodeTypes":["QRCode","DataMatrix","Code128","EAN13"]})");
  constexpr int kDpi = 300;
  ASSERT_EQ(Snapshot(kDpi), 0);
  const auto [result, code] = Result();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(result.is_object()) << "nothing read; the service's errors:\n" << service.Err();
  EXPECT_EQ(result["BarcodeCount"], "4") << result.dump();
  for (int i = 0; i < 4; ++i)
    ExpectOnLabel(CodeWithText(result, kLabels[i].payload), kLabels[i], truth, i, kDpi);
  // Handed out once.
  EXPECT_EQ(Result().second, -1);

  // The lower half only, set and printed by vidoractl: the positions stay the picture's.
  CommandResult cli;
  ASSERT_EQ(Snapshot(kDpi,
                     {"--barcode-types", "QRCode,DataMatrix,Code128,EAN13", "--barcode-region",
                      "0,50,100,100", "--json"},
                     &cli),
            0);
  EXPECT_NE(cli.err.find("2 barcodes found"), std::string::npos) << cli.err;
  EXPECT_NE(cli.err.find("Code128 at "), std::string::npos) << cli.err;
  const auto record = nlohmann::json::parse(cli.out, nullptr, false);
  ASSERT_TRUE(record.is_object()) << cli.out;
  const nlohmann::json& lower = record["BarcodeResult"];
  ASSERT_TRUE(lower.is_object()) << cli.out;
  EXPECT_EQ(lower["BarcodeCount"], "2");
  EXPECT_TRUE(CodeWithText(lower, kLabels[0].payload).is_null());
  EXPECT_TRUE(CodeWithText(lower, kLabels[1].payload).is_null());
  for (int i = 2; i < 4; ++i)
    ExpectOnLabel(CodeWithText(lower, kLabels[i].payload), kLabels[i], truth, i, kDpi);

  service.Signal(SIGTERM);
  ASSERT_TRUE(service.WaitFor(10s).has_value());
}

TEST_F(BarcodeE2ETest, AReaderThatDiesCostsOneReadingAndTheNextSnapshotReads) {
  // The worker's test hook aborts it when it decodes this text, as the reader kit does on some
  // pictures.
  const Label fatal{"qr", "0", "-60", "0", "50", "50", "ABORT-THE-READER", "QRCode"};
  const Label next{"qr", "0", "60", "0", "50", "50", "READ-AFTER-ABORT", "QRCode"};
  Child service = Start({fatal}, {{"VIDORA_BARCODE_WORKER_ABORT_TEXT", fatal.payload}});
  ASSERT_TRUE(WaitForPreview());
  Configure(R"({"cmd":"barcodeconfiguration","BarcodeTypes":["QRCode"]})");

  // The resolution does not matter here; the smallest keeps the readings short.
  ASSERT_EQ(Snapshot(100), 0);  // the picture is still delivered
  EXPECT_EQ(Result().second, -1);
  EXPECT_TRUE(service.Running());

  Sim({"scene", "clear"});
  Lay(next);
  ASSERT_EQ(Snapshot(100), 0);
  const auto [result, code] = Result();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(result["BarcodeCount"], "1") << result.dump();
  EXPECT_TRUE(CodeWithText(result, next.payload).is_array()) << result.dump();

  service.Signal(SIGTERM);
  ASSERT_TRUE(service.WaitFor(10s).has_value());
}

}  // namespace
}  // namespace e2e
