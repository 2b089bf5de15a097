// The histogram monitor without a window: toggling, the button actions, the noise switch and
// the drawn picture.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "diagnostics/CMonitor.h"
#include "ovgraphic/ovgraphic.h"

namespace diag {
namespace {

// A histogram of a real picture: a bright page with dark text on a grey desk.
class Histograms {
 public:
  Histograms() {
    cv::Mat picture(240, 320, CV_8UC3, cv::Scalar(90, 95, 100));
    cv::rectangle(picture, {40, 30, 240, 180}, cv::Scalar(225, 230, 235), cv::FILLED);
    for (int y = 50; y < 200; y += 12) cv::line(picture, {60, y}, {260, y}, cv::Scalar::all(20), 2);
    picture_ = picture;
    EXPECT_EQ(OVGraphicImageCreate(&image_, picture.cols, picture.rows, 0, 24, kOVGLayoutBGR,
                                   picture_.data, nullptr),
              kOVGOk);
    for (OVGHandle* h : {&first_, &second_}) {
      EXPECT_EQ(OVGraphicHistogramCreate(h, 7750), kOVGOk);
      EXPECT_EQ(OVGraphicHistogramBuild(*h, image_), kOVGOk);
      EXPECT_EQ(OVGraphicHistogramSearchForMaximas(*h), kOVGOk);
    }
  }
  ~Histograms() {
    OVGraphicHistogramFree(first_);
    OVGraphicHistogramFree(second_);
    OVGraphicImageFree(image_);
  }
  OVGHandle first() const { return first_; }
  OVGHandle second() const { return second_; }

 private:
  cv::Mat picture_;
  OVGHandle image_ = 0, first_ = 0, second_ = 0;
};

struct Recorded {
  std::atomic<int> calibrations{0};
  std::atomic<int> resets{0};
};

CMonitor::Actions Record(Recorded& r) {
  return {[&r] { ++r.calibrations; }, [&r] { ++r.resets; }};
}

cv::Point Centre(int id) {
  for (const auto& b : CMonitor::Buttons()) {
    if (b.id == id) return (b.rect.tl() + b.rect.br()) / 2;
  }
  ADD_FAILURE() << "no button " << id;
  return {};
}

// Pixels of a chart area that are not the dialog's face colour.
int Drawn(const cv::Mat& picture, cv::Point at) {
  cv::Mat face;
  cv::inRange(picture(cv::Rect(at, cv::Size(260, 120))), cv::Scalar::all(240), cv::Scalar::all(240),
              face);
  return 260 * 120 - cv::countNonZero(face);
}

// Pixels of a chart area in a channel's curve colour (the library draws red as 0,0,220).
int RedCurve(const cv::Mat& picture) {
  cv::Mat red;
  cv::inRange(picture(cv::Rect(50, 30, 260, 120)), cv::Scalar(0, 0, 150), cv::Scalar(90, 90, 255),
              red);
  return cv::countNonZero(red);
}

TEST(MonitorTest, EveryShowTogglesAndOnlyThatHidesTheWindow) {
  Recorded recorded;
  CMonitor monitor(Record(recorded), false);
  EXPECT_FALSE(monitor.Visible());
  EXPECT_TRUE(monitor.ShowHistogramm());
  // OK and Abbrechen (Enter and Escape) leave it open.
  monitor.OnCommand(CMonitor::kIdOk);
  monitor.OnCommand(CMonitor::kIdCancel);
  EXPECT_TRUE(monitor.Visible());
  EXPECT_FALSE(monitor.ShowHistogramm());
  EXPECT_FALSE(monitor.Visible());
  EXPECT_FALSE(monitor.HasWindow());
}

TEST(MonitorTest, ButtonsSwitchChannelsAndRequestCalibrationAndReset) {
  Recorded recorded;
  CMonitor monitor(Record(recorded), false);
  EXPECT_EQ(monitor.ChartFlags(), 15);
  struct Case {
    int id;
    int flagsAfter;
  };
  // Bit 0 R, bit 1 G, bit 2 G2, bit 3 B.
  for (const Case& c : {Case{CMonitor::kIdRed, 14}, Case{CMonitor::kIdGreen, 12},
                        Case{CMonitor::kIdGreen2, 8}, Case{CMonitor::kIdBlue, 0}}) {
    EXPECT_EQ(monitor.OnClick(Centre(c.id).x, Centre(c.id).y), c.id);
    EXPECT_EQ(monitor.ChartFlags(), c.flagsAfter) << c.id;
  }
  EXPECT_EQ(monitor.OnClick(Centre(CMonitor::kIdBlue).x, Centre(CMonitor::kIdBlue).y),
            CMonitor::kIdBlue);
  EXPECT_EQ(monitor.ChartFlags(), 8);

  EXPECT_EQ(monitor.OnClick(Centre(CMonitor::kIdCalibrate).x, Centre(CMonitor::kIdCalibrate).y),
            CMonitor::kIdCalibrate);
  EXPECT_EQ(recorded.calibrations, 1);
  EXPECT_EQ(monitor.OnClick(Centre(CMonitor::kIdReset).x, Centre(CMonitor::kIdReset).y),
            CMonitor::kIdReset);
  EXPECT_EQ(recorded.resets, 1);
  // Hidden buttons and empty space take no clicks.
  EXPECT_EQ(monitor.OnClick(Centre(CMonitor::kIdOk).x, Centre(CMonitor::kIdOk).y), 0);
  EXPECT_EQ(monitor.OnClick(10, 400), 0);
  EXPECT_EQ(recorded.calibrations, 1);
}

TEST(MonitorTest, DrawsBrightnessTextAndBothChartsOnlyOnceAHistogramIsHanded) {
  Recorded recorded;
  CMonitor monitor(Record(recorded), false);
  const cv::Mat empty = monitor.Picture();
  ASSERT_EQ(empty.size(), cv::Size(CMonitor::kClientWidth, CMonitor::kClientHeight));
  EXPECT_EQ(Drawn(empty, {50, 30}), 0);
  cv::Mat gray;
  cv::cvtColor(empty(cv::Rect(0, 0, 100, 20)), gray, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(cv::countNonZero(gray < 100), 0) << "no text before the first hand-over";

  Histograms h;
  monitor.SetHistogramData(7750, 17, h.first(), h.second());
  const cv::Mat both = monitor.Picture();
  EXPECT_GT(Drawn(both, {50, 30}), 1000);
  EXPECT_GT(Drawn(both, {50, 230}), 1000);
  EXPECT_GT(RedCurve(both), 50);
  cv::Mat text;
  cv::cvtColor(both(cv::Rect(0, 0, 100, 20)), text, cv::COLOR_BGR2GRAY);
  EXPECT_GT(cv::countNonZero(text < 100), 20) << "the brightness text";

  // Without a second histogram the second chart stays empty.
  monitor.SetHistogramData(7750, 17, h.first(), 0);
  EXPECT_EQ(Drawn(monitor.Picture(), {50, 230}), 0);

  // All switches off: the charts are drawn with flags 0, grid but no curves; the change shows
  // only at the next hand-over.
  for (int id : {CMonitor::kIdRed, CMonitor::kIdGreen, CMonitor::kIdGreen2, CMonitor::kIdBlue}) {
    monitor.OnCommand(id);
  }
  EXPECT_GT(RedCurve(monitor.Picture()), 50);
  monitor.SetHistogramData(7750, 17, h.first(), h.second());
  EXPECT_EQ(RedCurve(monitor.Picture()), 0);
  EXPECT_GT(Drawn(monitor.Picture(), {50, 30}), 1000);

  // A camera type the chart drawing does not know ends the drawing without a report.
  monitor.SetHistogramData(0, 17, h.first(), h.second());
  EXPECT_EQ(Drawn(monitor.Picture(), {50, 30}), 0);
  EXPECT_FALSE(monitor.PicturePng().empty());
}

TEST(MonitorTest, NoiseTwiceRestoresTheSettingAndABadHandleBreaksNothing) {
  Recorded recorded;
  CMonitor monitor(Record(recorded), false);
  Histograms h;
  auto noise = [&] {
    int enabled = -1;
    EXPECT_EQ(OVGraphicHistogramGetNoiseDetection(h.first(), &enabled), kOVGOk);
    return enabled;
  };
  // Before any hand-over there is no histogram to switch.
  monitor.OnCommand(CMonitor::kIdNoise);
  monitor.SetHistogramData(7750, 10, h.first(), h.second());
  const int before = noise();

  monitor.OnCommand(CMonitor::kIdNoise);
  monitor.SetHistogramData(7750, 10, h.first(), h.second());
  EXPECT_EQ(noise(), before == 0 ? 1 : 0);
  monitor.OnCommand(CMonitor::kIdNoise);
  monitor.SetHistogramData(7750, 10, h.first(), h.second());
  EXPECT_EQ(noise(), before);

  // A histogram handle the library does not know: the read fails, so the switch is "on",
  // which the library refuses as well; nothing breaks.
  monitor.OnCommand(CMonitor::kIdNoise);
  monitor.SetHistogramData(7750, 10, 0xDEAD, 0);
  EXPECT_EQ(Drawn(monitor.Picture(), {50, 30}), 0);
  EXPECT_EQ(noise(), before);
}

// The acquire thread hands over while the bus thread clicks, toggles and reads the picture.
TEST(MonitorTest, HandOversClicksAndPictureReadsRunConcurrently) {
  Recorded recorded;
  CMonitor monitor(Record(recorded), false);
  Histograms h;
  std::atomic<bool> stop{false};
  std::thread acquire([&] {
    while (!stop) monitor.SetHistogramData(7750, 12, h.first(), h.second());
  });
  for (int i = 0; i < 200; ++i) {
    monitor.OnCommand(i % 2 == 0 ? CMonitor::kIdNoise : CMonitor::kIdRed);
    monitor.ShowHistogramm();
    EXPECT_EQ(monitor.Picture().cols, CMonitor::kClientWidth);
  }
  stop = true;
  acquire.join();
  EXPECT_FALSE(monitor.Visible()) << "an even number of toggles";
}

}  // namespace
}  // namespace diag
