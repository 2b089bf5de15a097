// Barcode reading of a snapshot's delivered picture, and the pass-holder marker frame that
// straightens a picture by the four marker codes of a pass holder.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

#include "analysis/clsBarcodeEngine.h"
#include "capture/SecondaryFullFrameProcess.h"

namespace analysis {

// Reads the codes that `configuration` (a "barcodeconfiguration" command text) asks for in the
// delivered picture and, with `before`, the kinds the delivered picture did not give in the
// picture from before the processing (boxes mapped into the delivered picture), both within
// `limit`. Returns the "BarcodeResult" text, empty when no code was found or no configuration
// is set.
std::string ReadSnapshotBarcodes(const std::shared_ptr<BarcodeWorker>& worker,
                                 const std::string& configuration, const cv::Mat& picture,
                                 std::chrono::milliseconds limit,
                                 const BarcodeDebugSink& debug = {},
                                 const capture::PictureBeforeProcessing* before = nullptr);

struct MarkerFrameResult {
  int width = 0;
  int height = 0;
  int markersFound = 0;  // -1 when the picture could not be read
  // Marker centres after the turn and the shift: top-left, top-right, bottom-left, bottom-right.
  std::array<cv::Point2f, 4> centres{};
  std::array<int, 6> parameters{};  // from the pass-holder parameter file
  bool straightened = false;
};

// The six parameters of the pass-holder parameter file: with four to six integers in the file
// they are taken in order (missing ones 0); otherwise, or without the file, all 0.
std::array<int, 6> ReadPassholderParameters(const std::string& path);

// Finds the four markers in `picture` (8-bit BGR, changed in place): with all four found in
// their quadrants the picture is turned upright by them and the frame between them is
// straightened; otherwise every code found gets a green frame.
MarkerFrameResult PassholderMarkerFrame(const std::shared_ptr<BarcodeWorker>& worker,
                                        cv::Mat& picture, const std::string& parameterFile,
                                        std::chrono::milliseconds limit,
                                        const BarcodeDebugSink& debug = {});

}  // namespace analysis
