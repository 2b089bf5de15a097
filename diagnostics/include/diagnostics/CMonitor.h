// The histogram monitor: a small diagnostic window with the preview's brightness, charts of
// its two histograms and buttons for the charted channels, calibration, camera reset and the
// histogram's noise detection.
//
// The window's picture is drawn here with OpenCV, laid out as the dialog it stands for
// (250 x 314 dialog units of an 8 point dialog font, so 375 x 510 pixels). It is shown in a
// real window only when a display is there; otherwise everything but the window works the
// same (state, drawing, button handler), which is what the tests drive.
//
// Threads: SetHistogramData runs on the acquire thread and draws at once, while the
// histograms it is handed are alive; the window, its clicks and redraws belong to the
// monitor's own thread ("MonitorWindow"); ShowHistogramm, OnCommand and Picture may come from
// any thread. Every member is locked or atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace diag {

class CMonitor {
 public:
  // Control ids of the dialog.
  enum ControlId : int {
    kIdOk = 1,
    kIdCancel = 2,
    kIdRed = 212,
    kIdGreen = 219,
    kIdBlue = 220,
    kIdGreen2 = 221,
    kIdCalibrate = 222,
    kIdReset = 223,
    kIdNoise = 225,
  };

  struct Button {
    int id;
    const char* text;
    cv::Rect rect;  // pixels of the client area
    bool visible;
  };

  // What the calibration and reset buttons ask of the driver.
  struct Actions {
    std::function<void()> requestCalibration;  // CalibrationRequested := 1
    std::function<void()> requestCameraReset;  // CameraResetRequest := 2
  };

  static constexpr const char* kCaption = "vidora_service - Histogrammanalyse";
  static constexpr int kClientWidth = 375;
  static constexpr int kClientHeight = 510;

  // `useDisplay`: open a real window when a display is there (false: headless always).
  CMonitor(Actions actions, bool useDisplay);
  ~CMonitor();
  CMonitor(const CMonitor&) = delete;
  CMonitor& operator=(const CMonitor&) = delete;

  // Toggles the window; returns the new visibility. The caller sets MonitorVisible and
  // KeepPreviewActive to it.
  bool ShowHistogramm();
  bool Visible() const { return visible_; }
  // True while a real window can be shown (a display was found).
  bool HasWindow() const { return windowThread_.joinable() && !headless_; }

  // The preview's hand-over: stores the values and redraws. The handles are used only
  // during the call.
  void SetHistogramData(int camType, int brightness, std::uint32_t first, std::uint32_t second);

  // A click on a button (only the click notification of a visible button reaches here).
  void OnCommand(int id);
  // A left click at client coordinates: the button under it, if any, gets OnCommand.
  // Returns the id of the button pressed, or 0.
  int OnClick(int x, int y);

  // The window's current picture (client area, BGR) and as PNG bytes.
  cv::Mat Picture() const;
  std::vector<std::uint8_t> PicturePng() const;

  // Chart flags: bit 0 R, bit 1 G, bit 2 G2, bit 3 B.
  int ChartFlags() const;
  bool Switch(int id) const;

  static const std::vector<Button>& Buttons();

 private:
  void WindowLoop();
  void Redraw(const cv::Mat* first, const cv::Mat* second, bool histogramSet, int brightness);

  Actions actions_;
  std::atomic<bool> visible_{false};
  std::atomic<std::int32_t> camType_{0};
  std::atomic<std::int32_t> brightness_{0};
  std::atomic<std::uint8_t> red_{1};
  std::atomic<std::uint8_t> blue_{1};
  std::atomic<std::uint8_t> green_{1};
  std::atomic<std::uint8_t> green2_{1};
  // Noise presses wait for the next hand-over, the only time a histogram is surely alive.
  std::atomic<int> pendingNoisePresses_{0};
  std::atomic<bool> firstHistogramSeen_{false};

  mutable platform::Mutex pictureLock_;
  cv::Mat picture_ VIDORA_GUARDED_BY(pictureLock_);
  std::uint64_t pictureVersion_ VIDORA_GUARDED_BY(pictureLock_) = 0;

  platform::Mutex windowLock_;
  platform::ConditionVariable windowWake_;
  bool stop_ VIDORA_GUARDED_BY(windowLock_) = false;
  std::atomic<bool> headless_{true};
  std::thread windowThread_;
};

}  // namespace diag
