// Shared helpers of the simulated camera's tests.
#include "SimTestSupport.h"

#include <algorithm>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

namespace dfpd::test {

// mkdtemp fills in the trailing X's in place, so the pattern must be a writable array; a null
// result ends the test fatally before root_ is set or the variable is exported for the code under
// test.
void TempRoot::SetUp() {
  char pattern[] = "/tmp/dfpd-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  root_ = pattern;
  ::setenv("VIDORA_ROOT", root_.c_str(), 1);
}

// Removal errors are collected in ec and ignored, so teardown never throws, even when SetUp
// stopped before the folder existed.
void TempRoot::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
  ::unsetenv("VIDORA_ROOT");
}

// An ASSERT inside a helper ends only this helper, so a caller that must stop on a failed save has
// to check with ASSERT_NO_FATAL_FAILURE.
void TempRoot::Save(const SimState& state) {
  std::string error;
  ASSERT_TRUE(SaveSimState(SimStatePath(), state, &error)) << error;
}

// Reading the /proc/self/exe link works only on Linux; on error ec is set, the returned path is
// empty, and so is its parent.
std::filesystem::path ExecutableDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

std::filesystem::path ArtifactDir() {
  // The build folder: given by the test driver, else the parent of bin/ where the tests live.
  const char* bin = std::getenv("VIDORA_BINARY_DIR");
  // An empty variable counts as unset. Otherwise the parent of the executable's folder is used.
  std::filesystem::path dir = (bin != nullptr && *bin != '\0' ? std::filesystem::path(bin)
                                                              : ExecutableDir().parent_path()) /
                              "artifacts";
  // The throwing overload is used, so a folder that cannot be made ends the test with an
  // exception; an existing folder is fine.
  std::filesystem::create_directories(dir);
  return dir;
}

namespace {

// The four source points are in Z order (top-left, top-right, bottom-left, bottom-right) and land
// on the corners of size; whatever maps from outside src is filled black.
cv::Mat Warp(const cv::Mat& src, const cv::Point2f (&from)[4], cv::Size size) {
  const float w = static_cast<float>(size.width - 1), h = static_cast<float>(size.height - 1);
  const cv::Point2f to[4] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
  cv::Mat dst;
  cv::warpPerspective(src, dst, cv::getPerspectiveTransform(from, to), size, cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar());
  return dst;
}

}  // namespace

cv::Mat CorrectFullFrame(const cv::Mat& raw, const CameraSetup& setup, cv::Size fullSize) {
  const bool landscape = IsLandscapeSensor(setup.type);
  const int lens = setup.lensVersion;
  cv::Mat frame = raw;
  // Lens 3 frames get a white margin of 96 rows above and below and 128 columns at each side
  // before demosaicing, so the constants below refer to the padded frame.
  if (lens == 3) {
    cv::copyMakeBorder(raw, frame, 96, 96, 128, 128, cv::BORDER_CONSTANT, cv::Scalar(255));
  }
  cv::Mat a;
  cv::cvtColor(frame, a, cv::COLOR_BayerGB2BGR);
  const float W = static_cast<float>(a.cols - 1), H = static_cast<float>(a.rows - 1);
  cv::Point2f quad[4];
  // Points outside 0..W or 0..H stretch the picture beyond its edges, and the black fill of Warp
  // takes their place.
  if (landscape && lens == 3) {
    quad[0] = {0, 0}, quad[1] = {W + 20, 28}, quad[2] = {20, H - 28}, quad[3] = {W - 36, H - 24};
  } else if (landscape) {
    quad[0] = {0, 0}, quad[1] = {W, 0}, quad[2] = {80, H}, quad[3] = {W - 60, H - 12};
  } else if (lens == 3) {
    quad[0] = {-32, 120}, quad[1] = {W, 0}, quad[2] = {0, H - 68}, quad[3] = {W + 16, H - 12};
  } else {
    quad[0] = {-24, 96}, quad[1] = {W, 0}, quad[2] = {0, H - 72}, quad[3] = {W, H};
  }
  cv::Mat b = Warp(a, quad, a.size());

  struct K {
    double fx, fy, cx, cy, k1, k2;
  };
  // The intrinsics are stated at a quarter of the frame's pixel scale and multiplied by 4 in the
  // camera matrix; only the radial terms k1 and k2 are non-zero.
  const K k =
      lens == 2
          ? (landscape ? K{3000, 3000, 458, 343, -0.9, 0} : K{2000, 2000, 458, 343, -0.29, -1.05})
          : (landscape ? K{3000, 3000, 490, 367, -1.4, 15} : K{1750, 1500, 490, 367, -0.59, 2.5});
  const cv::Matx33d camera(4 * k.fx, 0, 4 * k.cx, 0, 4 * k.fy, 4 * k.cy, 0, 0, 1);
  const cv::Vec4d dist(k.k1, k.k2, 0, 0);
  cv::undistort(b, a, camera, dist);

  const auto& c = setup.corners;
  // Corner offsets come in x,y pairs: c[0..1] and c[4..5] are absolute in x, while c[2], c[6] and
  // c[5], c[7] are relative to the far edge. The output box spans them and fixed edges, rounded up
  // to multiples of 8: left 0 and right 3663 give (3663+7)/8*8 = 3664, top 0 and bottom 2747 give
  // 2752.
  const int left = std::min({(int)c[0], (int)c[4], 3663, 3663 + c[6]});
  const int right = std::max({(int)c[0], (int)c[4], 3663, 3663 + c[6]});
  const int top = std::min({(int)c[1], 0, 2747 + c[5], 2747 + c[7]});
  const int bottom = std::max({(int)c[1], 0, 2747 + c[5], 2747 + c[7]});
  const int width = (right - left + 7) / 8 * 8, height = (bottom - top + 7) / 8 * 8;
  const cv::Point2f src[4] = {{(float)c[0], (float)c[1]},
                              {W + c[2], (float)c[3]},
                              {(float)c[4], H + c[5]},
                              {W + c[6], H + c[7]}};
  b = Warp(a, src, {width, height});

  cv::Mat full;
  // For portrait sensors, a transpose followed by a flip around the x axis turns the picture a
  // quarter turn counter-clockwise; a is reused as scratch.
  if (landscape) {
    cv::resize(b, full, fullSize, 0, 0, cv::INTER_LINEAR);
  } else {
    cv::transpose(b, a);
    cv::flip(a, a, 0);
    cv::resize(a, full, fullSize, 0, 0, cv::INTER_LINEAR);
  }
  return full;
}

bool FindBrightQuad(const cv::Mat& bgr, std::array<cv::Point2d, 4>* quad) {
  cv::Mat grey, bw;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  // Otsu picks the threshold between the bright sheet and the darker desk, so no fixed level is
  // needed.
  cv::threshold(grey, bw, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(bw, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
  double bestArea = 0;
  std::vector<cv::Point> best;
  for (const auto& c : contours) {
    const double area = cv::contourArea(c);
    if (area > bestArea) bestArea = area, best = c;
  }
  if (best.empty()) return false;
  std::vector<cv::Point> poly;
  // The tolerance is 2% of the perimeter; anything other than four vertices, such as a cut-off or
  // merged shape, counts as not found.
  cv::approxPolyDP(best, poly, 0.02 * cv::arcLength(best, true), true);
  if (poly.size() != 4) return false;
  // Refine each side by a line fit through the contour points near it.
  std::vector<cv::Vec4f> lines;
  for (int i = 0; i < 4; ++i) {
    const cv::Point2f p = poly[i], q = poly[(i + 1) % 4];
    const cv::Point2f d = q - p;
    const float len = std::sqrt(d.dot(d));
    std::vector<cv::Point2f> near;
    for (const cv::Point& pt : best) {
      const cv::Point2f v = cv::Point2f(pt) - p;
      const float t = v.dot(d) / (len * len);
      const float off = std::abs(v.x * d.y - v.y * d.x) / len;
      // Only points in the middle 80% of a side and within 6 pixels of it are kept, so rounded
      // corners don't tilt the fitted line; fewer than 10 such points gives up.
      if (t > 0.1f && t < 0.9f && off < 6) near.push_back(pt);
    }
    if (near.size() < 10) return false;
    cv::Vec4f line;
    cv::fitLine(near, line, cv::DIST_L2, 0, 0.01, 0.01);
    lines.push_back(line);
  }
  std::vector<cv::Point2d> corners;
  for (int i = 0; i < 4; ++i) {
    // Side i starts at vertex i, so corner i is where the previous side meets side i; fitLine
    // gives each side as direction (vx, vy) and point (x0, y0), and s comes from Cramer's rule.
    const cv::Vec4f& l1 = lines[(i + 3) % 4];
    const cv::Vec4f& l2 = lines[i];
    // Intersection of p1 + s d1 and p2 + t d2.
    const double det = l1[0] * (-l2[1]) - l1[1] * (-l2[0]);
    const double dx = l2[2] - l1[2], dy = l2[3] - l1[3];
    const double s = (dx * (-l2[1]) - dy * (-l2[0])) / det;
    corners.emplace_back(l1[2] + s * l1[0], l1[3] + s * l1[1]);
  }
  // Order by position: top-left has the smallest x + y, bottom-right the largest.
  std::array<cv::Point2d, 4> out;
  auto by = [&](auto key, bool smallest) {
    return *std::min_element(corners.begin(), corners.end(), [&](auto& p, auto& q) {
      return smallest ? key(p) < key(q) : key(p) > key(q);
    });
  };
  // Index 2 takes the bottom-right and index 3 the bottom-left, giving the clockwise order the
  // header promises.
  out[0] = by([](const cv::Point2d& p) { return p.x + p.y; }, true);
  out[2] = by([](const cv::Point2d& p) { return p.x + p.y; }, false);
  out[1] = by([](const cv::Point2d& p) { return p.x - p.y; }, false);
  out[3] = by([](const cv::Point2d& p) { return p.x - p.y; }, true);
  *quad = out;
  return true;
}

}  // namespace dfpd::test
