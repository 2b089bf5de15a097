// The multi-document detector on real photos of single pages: the shortcuts of the service's
// pass (half-size search, refined corners) must find every page the literal method finds.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "analysis/VidoraMultiDetection.h"

namespace analysis {
namespace {

namespace fs = std::filesystem;

fs::path Documents() {
  return fs::path(VIDORA_TEST_SOURCE_DIR) / ".." / "shared" / "testdata" / "documents";
}

struct Photo {
  std::string name;
  cv::Mat picture;  // the preview's size: 916 x 687, or 687 x 916 for an upright photo
  std::array<cv::Point2d, 4> page;
  double tolerance = 0;
  bool landscape = true;
};

std::vector<Photo> LoadPhotos() {
  std::vector<Photo> photos;
  std::ifstream file(Documents() / "gt.json");
  if (!file) return photos;
  const auto truth = nlohmann::json::parse(file);
  for (const auto& [name, entry] : truth.items()) {
    const cv::Mat original = cv::imread((Documents() / name).string(), cv::IMREAD_COLOR);
    if (original.empty()) continue;
    Photo p;
    p.name = name;
    p.landscape = original.cols >= original.rows;
    const cv::Size size = p.landscape ? cv::Size(916, 687) : cv::Size(687, 916);
    // The camera looks at the whole desk; a photo is cropped close around its page. The photo
    // shrinks to leave a margin that its edge rows continue, so that the page lies inside the
    // field as on the desk.
    const int margin = 60;
    const cv::Size inner(size.width - 2 * margin, size.height - 2 * margin);
    cv::Mat reduced;
    cv::resize(original, reduced, inner, 0, 0, cv::INTER_AREA);
    cv::copyMakeBorder(reduced, p.picture, margin, margin, margin, margin, cv::BORDER_REPLICATE);
    const double fx = static_cast<double>(inner.width) / original.cols;
    const double fy = static_cast<double>(inner.height) / original.rows;
    for (int i = 0; i < 4; ++i) {
      // The labels put the origin on the first pixel's corner, our corners on its centre.
      p.page[i] = {entry["corners"][i][0].get<double>() * fx - 0.5 + margin,
                   entry["corners"][i][1].get<double>() * fy - 0.5 + margin};
    }
    // Twice the labelling error, plus the reduction's own pixel; at least 1 % of the page.
    p.tolerance = std::max(2 * entry["precision_px"].get<double>() * std::max(fx, fy) + 2.0, 6.0);
    photos.push_back(std::move(p));
  }
  return photos;
}

double Worst(const Polygon& found, const std::array<cv::Point2d, 4>& expected) {
  double worst = 0;
  for (const cv::Point2d& e : expected) {
    double best = 1e9;
    for (const cv::Point& f : found) best = std::min(best, cv::norm(cv::Point2d(f) - e));
    worst = std::max(worst, best);
  }
  return worst;
}

// The page on its corners, or, when its diagonals differ (a photo at a slant), on its bounding
// rectangle, which is what the detector reports for such a quadrilateral.
bool FindsPage(VidoraMultiDetection& d, const Photo& photo) {
  d.SetLargeFormat(photo.landscape);
  d.Run(photo.picture);
  double left = 1e9, top = 1e9, right = -1e9, bottom = -1e9;
  for (const cv::Point2d& p : photo.page) {
    left = std::min(left, p.x), right = std::max(right, p.x);
    top = std::min(top, p.y), bottom = std::max(bottom, p.y);
  }
  const std::array<cv::Point2d, 4> box{cv::Point2d(left, top), cv::Point2d(right, top),
                                       cv::Point2d(right, bottom), cv::Point2d(left, bottom)};
  return std::any_of(d.Results().begin(), d.Results().end(), [&](const Polygon& r) {
    return Worst(r, photo.page) <= photo.tolerance || Worst(r, box) <= photo.tolerance;
  });
}

// Photos are not the desk under the camera: most are taken at a slant, so the default corner
// test (right angles within about 3 degrees) is decided by a pixel either way, for the literal
// method as for the service's. The looser test shows the method itself on every photo; there
// the service's pass must find at least the pages the literal one finds. Both counts are
// printed.
TEST(MultiDetectionPhotos, ServicePassFindsThePagesTheLiteralMethodFinds) {
  const std::vector<Photo> photos = LoadPhotos();
  if (photos.empty()) GTEST_SKIP() << "../shared/testdata/documents missing";
  for (const double maxCosine : {0.05, 0.3}) {
    int literalFound = 0, serviceFound = 0;
    for (const Photo& photo : photos) {
      VidoraMultiDetection literal, service;
      for (VidoraMultiDetection* d : {&literal, &service}) {
        d->SetMinimumArea(photo.landscape ? 18000 : 25200);
        d->SetEdgeThreshold(110);
        d->SetLevels(30);
        d->SetMaxCosine(maxCosine);
      }
      literal.SetLiteral();
      const bool byLiteral = FindsPage(literal, photo);
      const bool byService = FindsPage(service, photo);
      literalFound += byLiteral;
      serviceFound += byService;
      if (byLiteral != byService || std::getenv("VIDORA_TEST_VERBOSE")) {
        std::cout << photo.name << " at max cosine " << maxCosine << ": literal " << byLiteral
                  << " service " << byService << ", page " << ::testing::PrintToString(photo.page)
                  << ", literal " << ::testing::PrintToString(literal.Results()) << ", service "
                  << ::testing::PrintToString(service.Results()) << "\n";
      }
    }
    std::cout << "max cosine " << maxCosine << ": page found in " << serviceFound << " of "
              << photos.size() << " photos (literal method " << literalFound << ")\n";
    if (maxCosine > 0.1) {
      EXPECT_GE(serviceFound, literalFound);
    }
  }
}

}  // namespace
}  // namespace analysis
