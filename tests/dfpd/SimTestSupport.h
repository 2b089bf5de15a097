// Shared helpers of the simulated camera's tests: a private run directory per test and the
// service's correction chain, written out here so that it checks the camera model.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "dfpd/CameraSetup.h"
#include "dfpd/SimState.h"

namespace dfpd::test {

// Points VIDORA_ROOT at a fresh folder for the test and removes it afterwards.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void Save(const SimState& state);
  std::filesystem::path root_;
};

// Folder of the running test program; vidora-sim is built into the same folder.
std::filesystem::path ExecutableDir();

// Folder for pictures people look at: <build>/artifacts.
std::filesystem::path ArtifactDir();

// The full-image correction chain of the service for lens versions 2 and 3, from a raw Bayer
// frame to the corrected BGR full image of the given size.
cv::Mat CorrectFullFrame(const cv::Mat& raw, const CameraSetup& setup, cv::Size fullSize);

// Corners (top-left, top-right, bottom-right, bottom-left by position) of the largest bright
// quadrilateral in a BGR picture; false when there is none.
bool FindBrightQuad(const cv::Mat& bgr, std::array<cv::Point2d, 4>* quad);

}  // namespace dfpd::test
