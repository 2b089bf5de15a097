// The histogram monitor: a small diagnostic window with the preview's brightness, charts of
// its two histograms and buttons for the charted channels, calibration, camera reset and the
// histogram's noise detection.
#include "diagnostics/CMonitor.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <pthread.h>
#include <xcb/xcb.h>

#include "ovgraphic/ovgraphic.h"
#include "platform/log.h"

namespace diag {

namespace {

// Dialog units of an 8 point dialog font at 96 dpi: 6 x 13 pixel base units.
constexpr double kUnitX = 1.5;
constexpr double kUnitY = 1.625;

cv::Rect Units(int x, int y, int w, int h) {
  return {static_cast<int>(std::lround(x * kUnitX)), static_cast<int>(std::lround(y * kUnitY)),
          static_cast<int>(std::lround(w * kUnitX)), static_cast<int>(std::lround(h * kUnitY))};
}

constexpr int kChartWidth = 260;
constexpr int kChartHeight = 120;
const cv::Point kFirstChartAt{50, 30};
const cv::Point kSecondChartAt{50, 230};
const cv::Scalar kFace{240, 240, 240};
const cv::Scalar kText{0, 0, 0};

bool DisplayPresent() {
  const char* x11 = std::getenv("DISPLAY");
  return x11 != nullptr && *x11 != '\0';
}

// The window toolkit ends the whole process when its first connection to the display fails
// (a display that went away, a server in the middle of a reset, no access): connect once
// ourselves first, so that a missing display costs the window and not the service.
bool DisplayReachable() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool reachable = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return reachable;
}

void DrawButton(cv::Mat& picture, const CMonitor::Button& button) {
  const cv::Rect& r = button.rect;
  cv::rectangle(picture, r, kFace, cv::FILLED);
  // A raised edge: light top and left, dark bottom and right.
  cv::line(picture, r.tl(), {r.x + r.width - 1, r.y}, cv::Scalar::all(255));
  cv::line(picture, r.tl(), {r.x, r.y + r.height - 1}, cv::Scalar::all(255));
  cv::line(picture, {r.x, r.y + r.height - 1}, {r.x + r.width - 1, r.y + r.height - 1},
           cv::Scalar::all(105));
  cv::line(picture, {r.x + r.width - 1, r.y}, {r.x + r.width - 1, r.y + r.height - 1},
           cv::Scalar::all(105));
  const double scale = 0.35;
  int baseline = 0;
  const cv::Size size = cv::getTextSize(button.text, cv::FONT_HERSHEY_SIMPLEX, scale, 1, &baseline);
  const cv::Point origin{r.x + (r.width - size.width) / 2, r.y + (r.height + size.height) / 2};
  cv::putText(picture, button.text, origin, cv::FONT_HERSHEY_SIMPLEX, scale, kText, 1, cv::LINE_AA);
}

}  // namespace

const std::vector<CMonitor::Button>& CMonitor::Buttons() {
  static const std::vector<Button> buttons{
      {kIdOk, "OK", Units(143, 300, 50, 14), false},
      {kIdCancel, "Abbrechen", Units(195, 300, 50, 14), false},
      {kIdRed, "R", Units(230, 5, 15, 15), true},
      {kIdGreen, "G", Units(230, 20, 15, 14), true},
      {kIdBlue, "B", Units(230, 35, 15, 14), true},
      {kIdGreen2, "G2", Units(230, 50, 15, 14), true},
      {kIdCalibrate, "Ca", Units(229, 87, 15, 14), true},
      {kIdReset, "Reset", Units(223, 102, 21, 11), true},
      {kIdNoise, "Noise", Units(222, 67, 23, 14), true},
  };
  return buttons;
}

CMonitor::CMonitor(Actions actions, bool useDisplay) : actions_(std::move(actions)) {
  // Until the preview hands data over the window shows an empty client area.
  Redraw(nullptr, nullptr, false, 0);
  if (useDisplay && DisplayPresent()) {
    headless_ = false;
    windowThread_ = std::thread([this] { WindowLoop(); });
  }
}

CMonitor::~CMonitor() {
  {
    platform::MutexLocker lock(windowLock_);
    stop_ = true;
  }
  windowWake_.notify_all();
  if (windowThread_.joinable()) windowThread_.join();
}

bool CMonitor::ShowHistogramm() {
  // Two clients toggling at once must end where they started.
  bool was = visible_.load();
  while (!visible_.compare_exchange_weak(was, !was)) {
  }
  windowWake_.notify_all();
  return !was;
}

int CMonitor::ChartFlags() const {
  return (red_ != 0 ? 1 : 0) | (green_ != 0 ? 2 : 0) | (green2_ != 0 ? 4 : 0) |
         (blue_ != 0 ? 8 : 0);
}

bool CMonitor::Switch(int id) const {
  switch (id) {
    case kIdRed:
      return red_ != 0;
    case kIdGreen:
      return green_ != 0;
    case kIdBlue:
      return blue_ != 0;
    case kIdGreen2:
      return green2_ != 0;
    default:
      return false;
  }
}

void CMonitor::OnCommand(int id) {
  // None of the actions redraws: the change shows at the next hand-over.
  switch (id) {
    case kIdRed:
      red_ = red_ == 0 ? 1 : 0;
      break;
    case kIdGreen:
      green_ = green_ == 0 ? 1 : 0;
      break;
    case kIdBlue:
      blue_ = blue_ == 0 ? 1 : 0;
      break;
    case kIdGreen2:
      green2_ = green2_ == 0 ? 1 : 0;
      break;
    case kIdCalibrate:
      if (actions_.requestCalibration) actions_.requestCalibration();
      break;
    case kIdReset:
      if (actions_.requestCameraReset) actions_.requestCameraReset();
      break;
    case kIdNoise:
      // The camera may free its histogram at any moment outside the hand-over, so the
      // switch is made there.
      if (firstHistogramSeen_) ++pendingNoisePresses_;
      break;
    default:
      // "OK" and "Abbrechen" (Enter, Escape) do nothing: only ShowHistogramm hides the window.
      break;
  }
}

int CMonitor::OnClick(int x, int y) {
  for (const Button& button : Buttons()) {
    if (button.visible && button.rect.contains({x, y})) {
      OnCommand(button.id);
      return button.id;
    }
  }
  return 0;
}

void CMonitor::SetHistogramData(int camType, int brightness, std::uint32_t first,
                                std::uint32_t second) {
  camType_ = camType;
  brightness_ = brightness;
  firstHistogramSeen_ = first != 0;
  if (first == 0) {
    pendingNoisePresses_ = 0;
    Redraw(nullptr, nullptr, false, brightness);
    return;
  }
  for (int presses = pendingNoisePresses_.exchange(0); presses > 0; --presses) {
    int enabled = 0;
    const bool read = OVGraphicHistogramGetNoiseDetection(first, &enabled) == kOVGOk;
    OVGraphicHistogramSetNoiseDetection(first, read && enabled != 0 ? 0 : 1);
  }

  const int flags = ChartFlags();
  cv::Mat work = cv::Mat::zeros(kChartHeight, kChartWidth, CV_8UC3);
  OVGHandle image = 0;
  if (OVGraphicImageCreate(&image, kChartWidth, kChartHeight, 0, 24, kOVGLayoutBGR, work.data,
                           nullptr) != kOVGOk) {
    image = 0;
  }
  cv::Mat firstChart, secondChart;
  // A failure in any step ends the drawing there, without a report.
  if (image != 0 && OVGraphicHistogramDrawChart(first, image, camType, flags) == kOVGOk) {
    firstChart = work.clone();
    if (second != 0 && OVGraphicHistogramDrawChart(second, image, camType, flags) == kOVGOk) {
      secondChart = work.clone();
    }
  }
  if (image != 0) OVGraphicImageFree(image);
  Redraw(firstChart.empty() ? nullptr : &firstChart, secondChart.empty() ? nullptr : &secondChart,
         true, brightness);
}

void CMonitor::Redraw(const cv::Mat* first, const cv::Mat* second, bool histogramSet,
                      int brightness) {
  cv::Mat picture(kClientHeight, kClientWidth, CV_8UC3, kFace);
  if (histogramSet) {
    char text[32];
    std::snprintf(text, sizeof text, "Helligkeit: %d", brightness);
    // Drawn into the rectangle (0, 0)-(100, 100) with the bottom-alignment flag, which takes
    // effect for single-line formats only: the line sits at the top, above the first chart.
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, 0.4, 1, &baseline);
    cv::putText(picture, text, {2, size.height + 2}, cv::FONT_HERSHEY_SIMPLEX, 0.4, kText, 1,
                cv::LINE_AA);
    if (first != nullptr) first->copyTo(picture(cv::Rect(kFirstChartAt, first->size())));
    if (second != nullptr) second->copyTo(picture(cv::Rect(kSecondChartAt, second->size())));
  }
  for (const Button& button : Buttons()) {
    if (button.visible) DrawButton(picture, button);
  }
  {
    platform::MutexLocker lock(pictureLock_);
    picture_ = std::move(picture);
    ++pictureVersion_;
  }
  windowWake_.notify_all();
}

cv::Mat CMonitor::Picture() const {
  platform::MutexLocker lock(pictureLock_);
  return picture_.clone();
}

std::vector<std::uint8_t> CMonitor::PicturePng() const {
  std::vector<std::uint8_t> bytes;
  const cv::Mat picture = Picture();
  if (!cv::imencode(".png", picture, bytes)) bytes.clear();
  return bytes;
}

void CMonitor::WindowLoop() {
  pthread_setname_np(pthread_self(), "MonitorWindow");
  bool shown = false;
  // Once the toolkit holds its connection it keeps it; the check is for its first one.
  bool toolkitStarted = false;
  bool unreachableLogged = false;
  std::uint64_t shownVersion = 0;
  const auto onMouse = [](int event, int x, int y, int, void* self) {
    if (event == cv::EVENT_LBUTTONUP) static_cast<CMonitor*>(self)->OnClick(x, y);
  };
  try {
    for (;;) {
      {
        platform::MutexLocker lock(windowLock_);
        windowWake_.wait_for(lock, std::chrono::milliseconds(shown ? 20 : 200));
        if (stop_) break;
      }
      const bool wanted = visible_;
      if (wanted && !shown && !toolkitStarted) {
        if (!DisplayReachable()) {
          if (!unreachableLogged) {
            VLOG(Diagnostics, Warning)
                << "histogram monitor: the display " << std::getenv("DISPLAY")
                << " cannot be reached; the window shows once it can";
            unreachableLogged = true;
          }
          continue;
        }
        toolkitStarted = true;
      }
      if (wanted && !shown) {
        // The plain window: no tool or status bar, sized to the picture.
        cv::namedWindow(kCaption, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
        cv::setMouseCallback(kCaption, onMouse, this);
        shown = true;
        shownVersion = 0;
      } else if (!wanted && shown) {
        cv::destroyWindow(kCaption);
        cv::waitKey(1);
        shown = false;
      }
      if (!shown) continue;
      std::uint64_t version = 0;
      cv::Mat picture;
      {
        platform::MutexLocker lock(pictureLock_);
        version = pictureVersion_;
        if (version != shownVersion) picture = picture_.clone();
      }
      // A window closed through the window manager comes back with the next picture: only
      // ShowHistogramm hides it.
      if (!picture.empty()) {
        cv::imshow(kCaption, picture);
        shownVersion = version;
      }
      cv::waitKey(1);  // runs the window's events; keys (Enter, Escape) change nothing
    }
    if (shown) cv::destroyWindow(kCaption);
  } catch (const cv::Exception& e) {
    headless_ = true;
    VLOG(Diagnostics, Warning) << "histogram monitor runs without a window: " << e.what();
  }
}

}  // namespace diag
