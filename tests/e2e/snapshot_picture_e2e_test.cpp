// Snapshots end to end: the real service on the simulated camera, pages laid with vidora-sim,
// snapshots taken with vidoractl and with busctl as a plain outside client, the delivered
// pictures read back and measured against the simulator's ground truth.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "core/service_records.h"
#include "platform/shared_memory.h"
#include "service/VidoraClient.h"
#include "service_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSnapshotLimit = 180s;

// One grid line of the page as the delivered picture shows it: centre positions across the
// line, sampled along it, with the straight line fitted through them.
struct TracedLine {
  std::vector<cv::Point2d> points;  // (along, across)
  double slope = 0;                 // across per along
  double offset = 0;                // across at along = 0
  double worstResidual = 0;         // pixels
  double extent = 0;                // along, first to last point
  double AngleDeg() const { return std::atan(slope) * 180.0 / CV_PI; }
  double At(double along) const { return offset + slope * along; }
};

// Dark thin lines running down the columns of `ink` (1 = ink). The picture is cut into bands
// across the lines; in each band a column profile finds the line centres, which are chained
// band to band. Wide dark runs (desk, text blocks) are not lines and are skipped.
std::vector<TracedLine> TraceLines(const cv::Mat& ink, int bands = 40) {
  const int bandHeight = std::max(8, ink.rows / (bands * 4));
  std::vector<std::vector<cv::Point2d>> perBand;
  for (int b = 0; b < bands; ++b) {
    const int y0 = std::clamp(static_cast<int>((b + 0.5) * ink.rows / bands) - bandHeight / 2, 0,
                              ink.rows - bandHeight);
    cv::Mat profile;
    cv::reduce(ink.rowRange(y0, y0 + bandHeight), profile, 0, cv::REDUCE_SUM, CV_32F);
    std::vector<cv::Point2d> centres;
    for (int x = 0; x < ink.cols;) {
      if (profile.at<float>(x) < 0.6F * bandHeight) {
        ++x;
        continue;
      }
      double weight = 0, sum = 0;
      const int start = x;
      for (; x < ink.cols && profile.at<float>(x) >= 0.6F * bandHeight; ++x) {
        weight += profile.at<float>(x);
        sum += profile.at<float>(x) * x;
      }
      // A dark strip at the picture's border is desk beside the page, not a grid line.
      if (x - start <= 20 && start > 0 && x < ink.cols) {
        centres.emplace_back(y0 + bandHeight / 2.0, sum / weight);
      }
    }
    perBand.push_back(std::move(centres));
  }
  // Chain from the middle band outwards.
  std::vector<TracedLine> lines;
  const int middle = bands / 2;
  for (const cv::Point2d& seed : perBand[middle]) {
    TracedLine line;
    line.points.push_back(seed);
    for (int direction : {-1, 1}) {
      double last = seed.y;
      for (int b = middle + direction; b >= 0 && b < bands; b += direction) {
        const cv::Point2d* best = nullptr;
        for (const cv::Point2d& c : perBand[b]) {
          if (std::abs(c.y - last) <= 12 &&
              (!best || std::abs(c.y - last) < std::abs(best->y - last)))
            best = &c;
        }
        if (best) {
          line.points.push_back(*best);
          last = best->y;
        }
      }
    }
    if (line.points.size() < static_cast<std::size_t>(bands * 0.6)) continue;
    cv::Vec4d fit;
    std::vector<cv::Point2d> flipped;  // fitLine wants (x, y) = (along, across)
    for (const auto& p : line.points) flipped.emplace_back(p.x, p.y);
    cv::fitLine(flipped, fit, cv::DIST_L2, 0, 0.01, 0.01);
    line.slope = fit[1] / fit[0];
    line.offset = fit[3] - line.slope * fit[2];
    double lo = 1e9, hi = -1e9;
    for (const auto& p : line.points) {
      line.worstResidual = std::max(line.worstResidual, std::abs(p.y - line.At(p.x)));
      lo = std::min(lo, p.x);
      hi = std::max(hi, p.x);
    }
    line.extent = hi - lo;
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end(), [&](const TracedLine& a, const TracedLine& b) {
    return a.At(ink.rows / 2.0) < b.At(ink.rows / 2.0);
  });
  return lines;
}

cv::Mat InkMask(const cv::Mat& picture) {
  cv::Mat grey, ink;
  if (picture.channels() == 3) {
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  } else {
    grey = picture;
  }
  cv::threshold(grey, ink, 0, 1, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
  return ink;
}

double Median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Where the page's edges lie in the delivered picture along one picture axis, worked out from
// the grid lines (every 10 mm from the page's edge) and compared with the picture's own edges.
struct AxisCut {
  int lines = 0;
  int expectedLines = 0;
  double lowEdgeMm = NAN;   // page edge minus picture edge at 0: > 0 desk shows, < 0 paper lost
  double highEdgeMm = NAN;  // picture edge at size minus page edge, same sign rule
  double spacingMm = NAN;   // measured grid spacing at the truth's scale
};

// `pageMm`: the page's length along this picture axis; `forward`: the page coordinate grows
// with the picture coordinate; `scale`: delivered pixels per millimetre from the truth.
AxisCut MeasureCut(const std::vector<TracedLine>& lines, double middle, int size, double pageMm,
                   bool forward, double scale) {
  AxisCut cut;
  cut.lines = static_cast<int>(lines.size());
  cut.expectedLines = static_cast<int>(std::ceil(pageMm / 10.0) - 1);
  if (lines.size() < 2) return cut;
  const double first = lines.front().At(middle), last = lines.back().At(middle);
  const double lastGridMm = 10.0 * cut.expectedLines;
  // Page margins beyond the outermost lines, on the picture's low and high side.
  const double lowMargin = forward ? 10.0 : pageMm - lastGridMm;
  const double highMargin = forward ? pageMm - lastGridMm : 10.0;
  cut.lowEdgeMm = (first - lowMargin * scale) / scale;
  cut.highEdgeMm = (size - (last + highMargin * scale)) / scale;
  cut.spacingMm = (last - first) / (lines.size() - 1) / scale;
  return cut;
}

class SnapshotPictureE2ETest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ReadSectionsHere();
    WriteServiceConfiguration(R"({"SleepInterval":"0"})");
  }
  void TearDown() override {
    player_.reset();  // before its bus goes away
    ServiceTest::TearDown();
  }

  nlohmann::json Truth() {
    const CommandResult r = Tool("vidora-sim", {"truth"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto truth = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_TRUE(truth.is_object()) << r.out << r.err;
    return truth;
  }

  // A camera of `type` with an open arm and the documents laid by `lay`, the service started
  // and one client playing.
  template <class Lay>
  Child Start(const char* type, Lay lay) {
    Sim({"reset"});
    Sim({"camera", "--type", type});
    Sim({"arm", "open"});
    Sim({"scene", "clear"});
    lay();
    Child service = StartService();
    player_ = std::make_unique<service::VidoraClient>(service::BusChoice::kSession);
    EXPECT_EQ(player_->Register(1), service::S_OK);
    EXPECT_EQ(player_->Play(), service::S_OK);
    return service;
  }

  // Waits until the preview reports the page as a found, valid object (auto-crop needs it).
  bool WaitForPage() {
    for (const auto end = Clock::now() + 60s; Clock::now() < end;) {
      const CommandResult r = Tool("vidoractl", {"status", "--json"});
      const auto s = nlohmann::json::parse(r.out, nullptr, false);
      if (s.is_object() && s["DetectionFlag"] == 1 && s["ValidFrame"] == 1 &&
          s["DetectedObjectCount"].get<int>() >= 1) {
        return true;
      }
      std::this_thread::sleep_for(300ms);
    }
    return false;
  }

  // Waits until the camera is connected and the preview runs (a snapshot without auto-crop
  // needs no detection).
  bool WaitForPreview() {
    for (const auto end = Clock::now() + 60s; Clock::now() < end;) {
      std::int32_t available = 0, status = 0, connection = 0;
      player_->GetPreviewFrameExt(nullptr, nullptr, &available, &status, nullptr, nullptr);
      player_->GetConnectionStatus(&connection);
      if (available == 1 && status == 1 && connection == 3) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // vidoractl snapshot OUT with `options` and --json; the result record, or null on failure.
  nlohmann::json Snapshot(const fs::path& out, std::vector<std::string> options) {
    std::vector<std::string> args{"snapshot", out.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--json");
    const CommandResult r = Tool("vidoractl", args, kSnapshotLimit);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    if (r.exitCode != 0) return {};
    // VIDORA_E2E_KEEP names a folder that keeps every delivered picture for a look.
    if (const char* keep = std::getenv("VIDORA_E2E_KEEP")) {
      fs::copy_file(out, fs::path(keep) / out.filename(), fs::copy_options::overwrite_existing);
    }
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  std::unique_ptr<service::VidoraClient> player_;
};

// The page's corners in the uncut 300 dpi picture, its size in millimetres.
struct PageTruth {
  std::array<cv::Point2d, 4> corners;  // top-left, top-right, bottom-right, bottom-left
  cv::Size2d sizeMm;
};

PageTruth PageOf(const nlohmann::json& truth, int index, int dpi) {
  PageTruth page;
  const auto& doc = truth["documents"].at(index);
  const auto& q = doc["delivered"][std::to_string(dpi)];
  for (int i = 0; i < 4; ++i) page.corners[i] = {q[i][0].get<double>(), q[i][1].get<double>()};
  page.sizeMm = {doc["size_mm"][0].get<double>(), doc["size_mm"][1].get<double>()};
  return page;
}

TEST_F(SnapshotPictureE2ETest, GridPageAtSevenDegreesIsDeskewedAndCutToThePage) {
  // The portrait model's field is 230 mm wide: A4 turned by 7 degrees needs 245 mm, so there
  // the page is B5, the largest standard page that lies wholly in the field at that angle.
  struct Case {
    const char* type;
    const char* width;
    const char* height;
  };
  for (const Case& c : {Case{"7750", "176", "250"}, Case{"7756", "210", "297"}}) {
    SCOPED_TRACE(std::string("model ") + c.type);
    Child service = Start(c.type, [&] {
      Sim({"scene", "add", "--generate", "grid", "--x", "0", "--y", "0", "--angle", "7", "--width",
           c.width, "--height", c.height});
    });
    ASSERT_TRUE(WaitForPage()) << "the preview never found the page";
    const nlohmann::json truth = Truth();
    const PageTruth page = PageOf(truth, 0, 300);

    const fs::path out = dir_ / (std::string("grid_") + c.type + ".png");
    const nlohmann::json result = Snapshot(out, {"--color", "--dpi", "300", "--autocrop"});
    ASSERT_TRUE(result.is_object());
    const cv::Mat picture = cv::imread(out.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(result["Width"], picture.cols);
    EXPECT_EQ(result["Height"], picture.rows);

    // The page's own axes, snapped to the picture's once deskewed.
    const cv::Point2d across = page.corners[1] - page.corners[0];  // along the page's width
    const cv::Point2d down = page.corners[3] - page.corners[0];    // along its height
    const double scale = cv::norm(across) / page.sizeMm.width;     // pixels per millimetre
    const bool widthAlongX = std::abs(across.x) >= std::abs(across.y);
    const double pageAlongX = widthAlongX ? page.sizeMm.width : page.sizeMm.height;
    const double pageAlongY = widthAlongX ? page.sizeMm.height : page.sizeMm.width;
    const bool forwardX = widthAlongX ? across.x > 0 : down.x > 0;
    const bool forwardY = widthAlongX ? down.y > 0 : across.y > 0;

    const cv::Mat ink = InkMask(picture);
    cv::Mat inkT;
    cv::transpose(ink, inkT);
    const std::vector<TracedLine> columns = TraceLines(ink);  // lines along the picture's y
    const std::vector<TracedLine> rows = TraceLines(inkT);    // lines along its x
    ASSERT_GE(columns.size(), 5u);
    ASSERT_GE(rows.size(), 5u);

    // Deskewed: the grid lines of both directions run along the picture's axes (a page that is
    // only sheared upright shows in one direction).
    double angle[2] = {}, worstAngle = 0, worstStraightness = 0;
    for (int d = 0; d < 2; ++d) {
      std::vector<double> angles;
      for (const TracedLine& line : d == 0 ? columns : rows) {
        angles.push_back(line.AngleDeg());
        worstAngle = std::max(worstAngle, std::abs(line.AngleDeg()));
        worstStraightness = std::max(worstStraightness, line.worstResidual / line.extent);
      }
      angle[d] = Median(angles);
    }
    EXPECT_LE(std::abs(angle[0]), 0.3) << "the page's vertical grid lines are askew";
    EXPECT_LE(std::abs(angle[1]), 0.3) << "the page's horizontal grid lines are askew";
    EXPECT_LE(worstStraightness, 0.005) << "a grid line is bent by more than 0.5 %";

    // Cut to the page within 1 mm on every side.
    const AxisCut x =
        MeasureCut(columns, picture.rows / 2.0, picture.cols, pageAlongX, forwardX, scale);
    const AxisCut y =
        MeasureCut(rows, picture.cols / 2.0, picture.rows, pageAlongY, forwardY, scale);
    EXPECT_EQ(x.lines, x.expectedLines) << "vertical grid lines missing or extra";
    EXPECT_EQ(y.lines, y.expectedLines) << "horizontal grid lines missing or extra";
    for (double edge : {x.lowEdgeMm, x.highEdgeMm, y.lowEdgeMm, y.highEdgeMm}) {
      EXPECT_LE(std::abs(edge), 1.0)
          << "left " << x.lowEdgeMm << ", right " << x.highEdgeMm << ", top " << y.lowEdgeMm
          << ", bottom " << y.highEdgeMm << " mm";
    }
    EXPECT_NEAR(x.spacingMm, 10.0, 0.1) << "the picture is not at 300 dpi along x";
    EXPECT_NEAR(y.spacingMm, 10.0, 0.1) << "the picture is not at 300 dpi along y";
    std::printf(
        "model %s, %s x %s mm page at 7 deg: %d x %d pixels; vertical lines at %.3f, horizontal "
        "at %.3f, worst %.3f deg; "
        "straightness %.3f %%; cut left %+.2f right %+.2f top %+.2f bottom %+.2f mm (+ desk "
        "shows, - paper lost); grid %.3f x %.3f mm\n",
        c.type, c.width, c.height, picture.cols, picture.rows, angle[0], angle[1], worstAngle,
        worstStraightness * 100, x.lowEdgeMm, x.highEdgeMm, y.lowEdgeMm, y.highEdgeMm, x.spacingMm,
        y.spacingMm);

    service.Signal(SIGTERM);
    ASSERT_TRUE(service.WaitFor(10s).has_value());
  }
}

TEST_F(SnapshotPictureE2ETest, EveryColourModeAndResolutionGivesTheSizeTable) {
  Child service = Start("7750", [&] {
    Sim({"scene", "add", "--generate", "text", "--x", "0", "--y", "0", "--angle", "0", "--width",
         "150", "--height", "200"});
  });
  ASSERT_TRUE(WaitForPreview());
  const nlohmann::json truth = Truth();
  struct Mode {
    const char* option;
    int channels;
    const char* extension;
  };
  for (const Mode& mode :
       {Mode{"--color", 3, ".png"}, Mode{"--gray", 1, ".png"}, Mode{"--bw", 1, ".tif"}}) {
    for (int dpi : {100, 200, 300, 400}) {
      SCOPED_TRACE(std::string(mode.option) + " " + std::to_string(dpi) + " dpi");
      const fs::path out = dir_ / ("size" + std::to_string(dpi) + mode.extension);
      const nlohmann::json result = Snapshot(out, {mode.option, "--dpi", std::to_string(dpi)});
      ASSERT_TRUE(result.is_object());
      const auto& size = truth["delivered_sizes"][std::to_string(dpi)];
      EXPECT_EQ(result["Width"], size[0]);
      EXPECT_EQ(result["Height"], size[1]);
      EXPECT_EQ(result["Channels"], mode.channels);
      EXPECT_EQ(result["ResultKind"], 8);
      const cv::Mat picture = cv::imread(out.string(), cv::IMREAD_UNCHANGED);
      ASSERT_FALSE(picture.empty());
      EXPECT_EQ(picture.cols, size[0].get<int>());
      EXPECT_EQ(picture.rows, size[1].get<int>());
      EXPECT_EQ(picture.channels(), mode.channels);
      if (mode.channels == 1 && std::string(mode.option) == "--bw") {
        // Black and white: two values only (the G4 file holds one bit a pixel).
        cv::Mat middle = (picture > 0) & (picture < 255);
        EXPECT_EQ(cv::countNonZero(middle), 0);
      }
      fs::remove(out);
    }
  }
  // A selection is cut at the table's scale, its sides rounded to multiples of 8.
  struct Selection {
    const char* rectangle;
    int dpi;
  };
  for (const Selection& s : {Selection{"100,100,600,500", 300}, Selection{"0,0,1000,1000", 100},
                             Selection{"250,333,751,667", 200}}) {
    SCOPED_TRACE(std::string("selection ") + s.rectangle);
    const nlohmann::json result =
        Snapshot(dir_ / "selection.png",
                 {"--color", "--dpi", std::to_string(s.dpi), "--select", s.rectangle});
    ASSERT_TRUE(result.is_object());
    int v[4];
    std::sscanf(s.rectangle, "%d,%d,%d,%d", &v[0], &v[1], &v[2], &v[3]);
    const auto& size = truth["delivered_sizes"][std::to_string(s.dpi)];
    const int wk = size[0], hk = size[1];
    // Preview pixels (clamped to the preview), then the table row's pixels, rounded by R8.
    auto r8 = [](int n) {
      const int q = n / 8, rest = n - 8 * q;
      return 8 * (rest > 4 ? q + 1 : q);
    };
    const int l = v[0] * 687 / 1000, t = v[1] * 916 / 1000;
    const int r = std::min(686, v[2] * 687 / 1000), b = std::min(915, v[3] * 916 / 1000);
    const int lk = l * wk / 687, tk = t * hk / 916;
    EXPECT_EQ(result["Width"], r8(r * wk / 687 - lk));
    EXPECT_EQ(result["Height"], r8(b * hk / 916 - tk));
  }
  service.Signal(SIGTERM);
  ASSERT_TRUE(service.WaitFor(10s).has_value());
}

// Decodes the barcode of document `index` in `picture` (uncut, 300 dpi).
std::string Decode(const cv::Mat& picture, const nlohmann::json& truth, int index,
                   ZXing::BarcodeFormat format) {
  const PageTruth page = PageOf(truth, index, 300);
  std::vector<cv::Point> corners;
  for (const auto& p : page.corners) corners.emplace_back(p);
  cv::Rect box = cv::boundingRect(corners);
  box.x -= 40;
  box.y -= 40;
  box.width += 80;
  box.height += 80;
  box &= cv::Rect(0, 0, picture.cols, picture.rows);
  if (box.empty()) return "(outside the picture)";
  cv::Mat grey;
  if (picture.channels() == 3) {
    cv::cvtColor(picture(box), grey, cv::COLOR_BGR2GRAY);
  } else {
    grey = picture(box).clone();
  }
  ZXing::DecodeHints hints;
  hints.setFormats(format);
  const ZXing::ImageView view(grey.data, grey.cols, grey.rows, ZXing::ImageFormat::Lum,
                              static_cast<int>(grey.step));
  const ZXing::Result result = ZXing::ReadBarcode(view, hints);
  return result.isValid() ? result.text() : "(no code found)";
}

TEST_F(SnapshotPictureE2ETest, QrCodeAndCode128DecodeInColourAndBlackAndWhite) {
  Child service = Start("7750", [&] {
    Sim({"scene", "add", "--generate", "qr", "--x", "-50", "--y", "-70", "--angle", "4", "--width",
         "70", "--height", "70", "--payload", "VIDORA-E2E-QR-0815"});
    Sim({"scene", "add", "--generate", "code128", "--x", "20", "--y", "80", "--angle", "-3",
         "--width", "100", "--height", "40", "--payload", "E2E-128-4711"});
  });
  ASSERT_TRUE(WaitForPreview());
  const nlohmann::json truth = Truth();
  for (const char* mode : {"--color", "--bw"}) {
    SCOPED_TRACE(mode);
    const fs::path out = dir_ / (std::string("codes") + (mode[2] == 'c' ? ".png" : ".tif"));
    ASSERT_TRUE(Snapshot(out, {mode, "--dpi", "300"}).is_object());
    const cv::Mat picture = cv::imread(out.string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(Decode(picture, truth, 0, ZXing::BarcodeFormat::QRCode), "VIDORA-E2E-QR-0815");
    EXPECT_EQ(Decode(picture, truth, 1, ZXing::BarcodeFormat::Code128), "E2E-128-4711");
  }
  service.Signal(SIGTERM);
  ASSERT_TRUE(service.WaitFor(10s).has_value());
}

// busctl's JSON form of a byte array: "ay" followed by the count and the bytes.
std::vector<std::string> ByteArgs(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::string> args{"ay", std::to_string(bytes.size())};
  for (std::uint8_t b : bytes) args.push_back(std::to_string(b));
  return args;
}

TEST_F(SnapshotPictureE2ETest, OutsideClientTakesAndReleasesASnapshotWithBusctl) {
  Child service = Start("7750", [&] {
    Sim({"scene", "add", "--generate", "text", "--x", "0", "--y", "0", "--angle", "0", "--width",
         "150", "--height", "200"});
  });
  ASSERT_TRUE(WaitForPreview());
  core::VidoraServiceCommand command;
  command.CaptureFullFrame = 1;
  command.Colormode = 2;
  command.Resolution = 200;
  std::vector<std::string> args{"--json=short",
                                "--timeout=180",
                                "call",
                                "com.orvanta.VidoraService1",
                                "/com/orvanta/VidoraService1",
                                "com.orvanta.VidoraService1.IVidoraServer",
                                "SetVidoraServiceSnapshot"};
  for (auto& a : ByteArgs(core::Pack(command))) args.push_back(a);
  const CommandResult call = Busctl(args);
  ASSERT_EQ(call.exitCode, 0) << call.err;
  const auto reply = nlohmann::json::parse(call.out, nullptr, false);
  ASSERT_TRUE(reply.is_object() && reply["data"].is_array() && reply["data"].size() == 3)
      << call.out;
  EXPECT_EQ(reply["data"][0], 0);
  std::vector<std::uint8_t> bytes;
  for (const auto& b : reply["data"][2]) bytes.push_back(b.get<std::uint8_t>());
  const auto result = core::UnpackResult(bytes);
  ASSERT_TRUE(result.has_value());
  const nlohmann::json truth = Truth();
  const auto& size = truth["delivered_sizes"]["200"];
  EXPECT_EQ(result->Width, size[0].get<int>());
  EXPECT_EQ(result->Height, size[1].get<int>());
  EXPECT_EQ(result->Channels, 1);

  // The picture lies in the full-image section, one byte a pixel, rows padded to 4 bytes.
  {
    auto section = platform::SharedMemorySection::Open(
        "Global\\vidora_FullImage", platform::SharedMemorySection::Mode::kReadOnly);
    ASSERT_NE(section, nullptr);
    const std::size_t stride = (static_cast<std::size_t>(result->Width) + 3) & ~std::size_t{3};
    ASSERT_GE(section->Size(), stride * result->Height);
    const cv::Mat grey(result->Height, result->Width, CV_8UC1, section->Data(), stride);
    double lo = 0, hi = 0;
    cv::minMaxLoc(grey, &lo, &hi);
    EXPECT_GT(hi - lo, 80) << "the section holds no picture of a page";
  }
  const CommandResult release =
      Busctl({"call", "com.orvanta.VidoraService1", "/com/orvanta/VidoraService1",
              "com.orvanta.VidoraService1.IVidoraServer", "ReleaseSnapshot"});
  ASSERT_EQ(release.exitCode, 0) << release.err;
  EXPECT_EQ(platform::SharedMemorySection::Open("Global\\vidora_FullImage",
                                                platform::SharedMemorySection::Mode::kReadOnly),
            nullptr)
      << "ReleaseSnapshot left the picture in shared memory";
  service.Signal(SIGTERM);
  ASSERT_TRUE(service.WaitFor(10s).has_value());
}

TEST_F(SnapshotPictureE2ETest, VidoractlPhasesCompressedCopyAndClearErrors) {
  Child service = Start("7750", [&] {
    Sim({"scene", "add", "--generate", "text", "--x", "0", "--y", "0", "--angle", "0", "--width",
         "150", "--height", "200"});
  });
  ASSERT_TRUE(WaitForPreview());
  // Three phases one call each, with progress; the compressed copy kept as the service made it.
  const fs::path jpeg = dir_ / "phases.jpg";
  const CommandResult phases = Tool(
      "vidoractl", {"snapshot", jpeg.string(), "--gray", "--dpi", "100", "--phases", "--compress"},
      kSnapshotLimit);
  ASSERT_EQ(phases.exitCode, 0) << phases.err;
  for (const char* line :
       {"phase 1/3", "phase 2/3", "phase 3/3", "compressed copy", "(written as it is)"}) {
    EXPECT_NE(phases.out.find(line), std::string::npos) << line << " in\n" << phases.out;
  }
  const cv::Mat decoded = cv::imread(jpeg.string(), cv::IMREAD_UNCHANGED);
  const nlohmann::json truth = Truth();
  const auto& size = truth["delivered_sizes"]["100"];
  ASSERT_FALSE(decoded.empty());
  EXPECT_EQ(decoded.cols, size[0].get<int>());
  EXPECT_EQ(decoded.rows, size[1].get<int>());
  EXPECT_EQ(decoded.channels(), 1);

  // Bad values never reach the service; a missing camera is said plainly.
  struct Bad {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  const fs::path png = dir_ / "x.png";
  for (const Bad& bad :
       {Bad{{"snapshot", (dir_ / "x.bmp").string()}, 2, "unknown picture format"},
        Bad{{"snapshot", png.string(), "--dpi", "150"}, 2, "--dpi must be"},
        Bad{{"snapshot", png.string(), "--contrast", "101"}, 2, "--contrast must lie in 0..100"},
        Bad{{"snapshot", png.string(), "--select", "10,10,5,900"}, 2, "left < right"},
        Bad{{"snapshot", png.string(), "--bw", "--gray"}, 2, "choose one"}}) {
    const CommandResult r = Tool("vidoractl", bad.args);
    EXPECT_EQ(r.exitCode, bad.exitCode) << r.err;
    EXPECT_NE(r.err.find(bad.message), std::string::npos) << r.err;
  }
  Sim({"unplug"});
  for (const auto end = Clock::now() + 20s; Clock::now() < end;) {
    std::int32_t connection = -1;
    player_->GetConnectionStatus(&connection);
    if (connection == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  const CommandResult unplugged = Tool("vidoractl", {"snapshot", png.string()});
  EXPECT_EQ(unplugged.exitCode, 1);
  EXPECT_NE(unplugged.err.find("no camera connected"), std::string::npos) << unplugged.err;
  EXPECT_FALSE(fs::exists(png));

  service.Signal(SIGTERM);
  ASSERT_TRUE(service.WaitFor(10s).has_value());
  const CommandResult noService = Tool("vidoractl", {"snapshot", png.string()});
  EXPECT_EQ(noService.exitCode, 3) << noService.err;
}

}  // namespace
}  // namespace e2e
