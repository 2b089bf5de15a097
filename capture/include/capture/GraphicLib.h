// The service's own full-image chain ("GraphicLib"): colour balance, demosaic, lens-correction
// map, default trapezoid, undistortion, corner trapezoid and quarter turn as separate passes
// over working memory that is made once and reused for every snapshot.
//
// Thread-safety: ProcessImagePerspective is thread-safe; runs on one object are serialised
// because they share the working memory. The free functions are reentrant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "platform/mutex.h"

namespace core {
class DriverContext;
}  // namespace core

namespace capture {

inline constexpr int kChainFrameWidth = 3664;
inline constexpr int kChainFrameHeight = 2748;

// The white frame the lens version 3 geometry works in: 256 columns and 192 rows around a
// landscape frame (128 and 96 on each side), 192 columns and 256 rows around a portrait one.
cv::Size WhiteBorderSize(cv::Size frame);
cv::Point WhiteBorderOffset(cv::Size frame);
// Copies `raw` (8-bit) into `bordered`, which gets WhiteBorderSize; an existing matrix of that
// size and type is reused, so `bordered` may wrap preallocated memory.
void AddWhiteBorder(const cv::Mat& raw, cv::Mat& bordered);

// Automatic or manual colour balance of an 8-bit Bayer frame in place (the mosaic positions
// even/even, even/odd, odd/even, odd/odd are green, red, blue, green2). `p` = red, green, blue,
// green2, grey: all 0 balances every position's sum to the even/even one; equal first four
// leave the frame alone; otherwise the manual gains green2/green, green2/red, green2/blue.
// -2 for a frame of width or height at most 1 (nothing changed), else 0.
int ColorCorrection(cv::Mat& raw, const std::array<std::uint8_t, 5>& p);

// Output rectangle of the corner trapezoid on the 3664 x 2748 frame from the eight offsets
// (points 1 to 4, x then y): sizes rounded up to multiples of 8, clamped into the frame.
cv::Rect TrapezoidOutputRect(const std::array<std::int16_t, 8>& corners);

// Source quadrilateral (top-left, top-right, bottom-left, bottom-right) of the default
// trapezoid of a model and lens version on an image of `size`.
std::array<cv::Point2f, 4> DefaultTrapezoidQuad(int model, int lensVersion, cv::Size size);

// Pinhole camera with radial terms for the undistortion at full scale (the quarter-size
// constants times 4).
struct LensModel {
  double fx, fy, cx, cy, k1, k2;
};
LensModel LensModelFor(int model, int lensVersion);

bool IsLandscapeSensorModel(int model);
bool IsMonochromeModel(int model);

// Parameter record of one run.
struct PerspectiveParameters {
  // 8-bit Bayer frame (bordered for lens version 3); balanced in place.
  cv::Mat source;
  // 24-bit BGR full image; its pixels are written, its size stays.
  cv::Mat destination;
  // 8-bit map of the frame size (1, 3 or 4 channels) or null.
  const cv::Mat* lensMap = nullptr;
  int brightness = 13;
  int lensVersion = 2;
  std::array<std::int16_t, 8> corners{};
  int model = 7750;
  bool fastMode = false;
  bool preview = false;
  std::array<std::uint8_t, 5> colorCorrection{};
  bool monochrome = false;
  bool quarterTurn = true;
  // Labels, run-log marks and the step lines go here; null keeps the run silent.
  const core::DriverContext* log = nullptr;
};

class GraphicLib {
 public:
  static constexpr std::size_t kLargeBufferBytes = 134'217'728;
  static constexpr std::size_t kSmallBufferBytes = 16'777'216;

  // Maps the working memory and touches the part a full frame uses, so no snapshot pays for
  // first-touching it.
  GraphicLib();
  ~GraphicLib();
  GraphicLib(const GraphicLib&) = delete;
  GraphicLib& operator=(const GraphicLib&) = delete;

  // The process-wide instance of the snapshot chain, made on first use and kept.
  static GraphicLib& Shared();

  // Copies `raw` with its white border into buffer A and returns the header over it (lens
  // version 3 hands that to ProcessImagePerspective). Empty when it does not fit.
  cv::Mat BorderedInBufferA(const cv::Mat& raw);

  // Runs the chain. 0 on success, -2 for arguments the chain cannot work with (wrong types,
  // an image larger than the working memory); the colour correction's -2 does not stop it.
  int ProcessImagePerspective(const PerspectiveParameters& parameters);

  // Step durations (ms) of the last run, by name in the order run, "GraphicLib Total time" last.
  std::vector<std::pair<std::string, double>> StepTimes() const;
  // The same in the library's ten slots: [0] default trapezoid, [1] demosaic, [2] undistort,
  // [3] quarter turn and fit, [4] corner trapezoid, [5] colour balance, [6] lens map, [9] total.
  std::array<double, 10> Durations() const;

  // Bytes of working memory touched at creation.
  std::size_t PreparedBytes() const { return preparedBytes_; }

 private:
  struct Buffer {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
  };
  static Buffer Map(std::size_t size, std::size_t touch);
  static void Unmap(Buffer& buffer);
  static bool Fits(const Buffer& buffer, cv::Size size, int type);
  static cv::Mat Wrap(const Buffer& buffer, cv::Size size, int type);

  // The row table is the caller's, so that the steps run inside lambdas that hold no lock of
  // their own.
  static void Demosaic(const cv::Mat& source, cv::Mat& out, bool fastMode,
                       std::vector<std::uint8_t>& rowTable, int& rowTableRows);
  void ApplyLensMap(const cv::Mat& image, const cv::Mat& map, cv::Mat& out) const;
  void Undistort(const cv::Mat& in, cv::Mat& out, const LensModel& lens) const;

  // Serialises the runs, which share the buffers' contents. The buffers themselves are set
  // at construction and never change.
  mutable platform::Mutex mutex_;
  Buffer a_;
  Buffer b_;
  Buffer c_;  // lookup tables and undistortion stripe maps
  Buffer d_;  // grey intermediate of the monochrome models
  std::size_t preparedBytes_ = 0;
  std::vector<std::uint8_t> rowTable_ VIDORA_GUARDED_BY(mutex_);
  int rowTableRows_ VIDORA_GUARDED_BY(mutex_) = -1;
  std::vector<std::pair<std::string, double>> times_ VIDORA_GUARDED_BY(mutex_);
};

}  // namespace capture
