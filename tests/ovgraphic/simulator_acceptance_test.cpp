// Acceptance on the simulated camera's pictures: document detection over two hundred random
// scenes (a fifth each plain, on a light desk, with bright objects at the border, under a
// shadow, held by a hand), the empty desk, the reference card and its resolution, and a grid page
// through the full-image region processing of portrait and landscape-sensor models.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "dfpd/CameraGeometry.h"
#include "dfpd/CameraSetup.h"
#include "dfpd/GroundTruth.h"
#include "dfpd/SimRenderer.h"
#include "dfpd/SimScene.h"
#include "ovgraphic/ovgraphic.h"

namespace {

// The preview path as the camera runs it: normalise the raw preview to a white point of 180,
// give a lens-version-3 frame its white border, correct it into the preview bitmap, then the
// detection's working copy with the brightness correction and spread.
class PreviewPipeline {
 public:
  explicit PreviewPipeline(const dfpd::CameraSetup& setup) : setup_(setup) {
    landscape_ = dfpd::IsLandscapeSensor(setup.type);
    bitmap_ = landscape_ ? cv::Mat(687, 916, CV_8UC3) : cv::Mat(916, 687, CV_8UC3);
    EXPECT_EQ(OVGraphicDetectObjectCreate(&detector_, bitmap_.cols, bitmap_.rows), 0);
    EXPECT_EQ(OVGraphicBrightnessCorrectionCreate(&correction_), 0);
    EXPECT_EQ(OVGraphicBrightnessCorrectionInitCor(correction_, bitmap_.cols, bitmap_.rows), 0);
    if (landscape_) {
      EXPECT_EQ(OVGraphicDetectObjectSetNullObject(detector_, 193, 75, 20), 0);
    } else {
      EXPECT_EQ(OVGraphicDetectObjectSetNullObject(detector_, 273, 107, 20), 0);
    }
  }
  ~PreviewPipeline() {
    OVGraphicDetectObjectFree(detector_);
    OVGraphicBrightnessCorrectionFree(correction_);
  }

  OVGHandle detector() const { return detector_; }
  // The detector's input of the last frame.
  const cv::Mat& LastPicture() const { return last_; }

  void Run(const dfpd::Scene& scene, const dfpd::SensorSettings& sensor) {
    cv::Mat raw;
    renderer_.RenderPreview(scene, setup_, sensor, 4, raw);
    Normalise(raw);
    if (setup_.lensVersion == 3) {
      cv::Mat padded(raw.rows + 48, raw.cols + 64, CV_8UC1, cv::Scalar(255));
      raw.copyTo(padded(cv::Rect(32, 24, raw.cols, raw.rows)));
      raw = padded;
    }
    OVGHandle rawImage = 0, bitmap = 0, working = 0;
    ASSERT_EQ(OVGraphicImageCreate(&rawImage, raw.cols, raw.rows, 0, 8, kOVGLayoutBayer, raw.data,
                                   nullptr),
              0);
    ASSERT_EQ(OVGraphicImageCreate(&bitmap, bitmap_.cols, bitmap_.rows, 0, 24, kOVGLayoutBGR,
                                   bitmap_.data, nullptr),
              0);
    const auto& c = setup_.corners;
    const cv::Rect cut = setup_.cutOff;
    const cv::Rect region = landscape_
                                ? cv::Rect(cut.y / 4, cut.x / 4, cut.height / 4, cut.width / 4)
                                : cv::Rect(cut.x / 4, cut.y / 4, cut.width / 4, cut.height / 4);
    ASSERT_EQ(OVGraphicProcessImageROI2(rawImage, bitmap, nullptr, setup_.type, region.x, region.y,
                                        region.width, region.height, nullptr, 0, 13, 0, nullptr,
                                        setup_.lensVersion, c[0], c[1], c[2], c[3], c[4], c[5],
                                        c[6], c[7], 0),
              0);
    cv::Mat work = bitmap_.clone();
    ASSERT_EQ(OVGraphicImageCreate(&working, work.cols, work.rows, 0, 24, kOVGLayoutBGR, work.data,
                                   nullptr),
              0);
    const int led = sensor.led ? 1 : 0;
    ASSERT_EQ(OVGraphicBrightnessCorrectionInitMatrix2(correction_, setup_.type, led, 0, 0), 0);
    ASSERT_EQ(OVGraphicBrightnessCorrectionImage2(correction_, working, 13, led, 0), 0);
    ASSERT_EQ(OVGraphicBrightnessCorrectionSetSpreadFactor(correction_, 20), 0);
    ASSERT_EQ(OVGraphicBrightnessSpreadImage(correction_, working, 255), 0);
    ASSERT_EQ(OVGraphicDetectObjectAnalyse(detector_, working), 0);
    last_ = work;
    OVGraphicImageFree(rawImage);
    OVGraphicImageFree(bitmap);
    OVGraphicImageFree(working);
  }

  bool Corners(std::array<cv::Point2d, 4>* corners) {
    int (*get[4])(OVGHandle, int*, int*) = {
        OVGraphicDetectObjectGetObjectPoint1, OVGraphicDetectObjectGetObjectPoint2,
        OVGraphicDetectObjectGetObjectPoint3, OVGraphicDetectObjectGetObjectPoint4};
    for (int i = 0; i < 4; ++i) {
      int x = 0, y = 0;
      if (get[i](detector_, &x, &y) != 0) return false;
      (*corners)[i] = cv::Point2d(x, y);
    }
    return true;
  }

  bool ValidFrame() {
    int valid = 0;
    EXPECT_EQ(OVGraphicDetectObjectIsValidFrame(detector_, &valid), 0);
    return valid != 0;
  }

  int Check() {
    int result = -99, activity = 0;
    EXPECT_EQ(OVGraphicDetectObjectCheckForNewObject(detector_, &result, &activity), 0);
    return result;
  }

 private:
  // White point: the highest level above which more than 0.5 % of the pixels lie.
  static void Normalise(cv::Mat& raw) {
    int histogram[256] = {};
    for (int y = 0; y < raw.rows; ++y)
      for (int x = 0; x < raw.cols; ++x) ++histogram[raw.at<uint8_t>(y, x)];
    const double limit = 0.005 * raw.total();
    int white = 255;
    for (double above = 0; white > 0; --white) {
      above += histogram[white];
      if (above > limit) break;
    }
    raw.convertTo(raw, CV_8U, 180.0 / std::max(white, 20));
  }

  dfpd::CameraSetup setup_;
  bool landscape_ = false;
  dfpd::SimRenderer renderer_;
  cv::Mat bitmap_;
  cv::Mat last_;
  OVGHandle detector_ = 0;
  OVGHandle correction_ = 0;
};

// Truth corners (page order top-left, top-right, bottom-right, bottom-left) in the detector's
// order P1 top-right, P2 top-left, P3 bottom-left, P4 bottom-right.
std::array<cv::Point2d, 4> InDetectorOrder(const dfpd::Quad& q) { return {q[1], q[0], q[3], q[2]}; }

// The conditions that broke the first detector on real photos, one in five scenes each.
enum class Condition { kPlain, kLightDesk, kBrightBorder, kShadow, kHand };
const char* ConditionName(Condition c) {
  switch (c) {
    case Condition::kPlain:
      return "plain";
    case Condition::kLightDesk:
      return "light desk";
    case Condition::kBrightBorder:
      return "bright objects at the border";
    case Condition::kShadow:
      return "shadow";
    case Condition::kHand:
      return "hand";
  }
  return "?";
}

// Scenes within 3 preview pixels, of 50 per hard condition, that the detector reaches today.
// The per-condition counts move by a scene or two with any change of the half-size picture, so
// the sum over the four is held as well.
constexpr int kLightDeskFloor = 49;
constexpr int kBrightBorderFloor = 49;
constexpr int kShadowFloor = 50;
constexpr int kHandFloor = 50;
constexpr int kHardFloor = 198;

// Turns a plain scene into one of the hard ones around its one document.
template <class Uniform>
void MakeHard(Condition condition, const cv::Size2d& area, Uniform& uniform, dfpd::Scene* scene) {
  const dfpd::Document& doc = scene->documents.front();
  switch (condition) {
    case Condition::kPlain:
      break;
    case Condition::kLightDesk: {
      // Light grey, light wood and a pale blue desk, all close to the paper's brightness.
      const dfpd::Bgr desks[] = {{200, 205, 210}, {165, 200, 228}, {225, 215, 200}};
      scene->desk = desks[static_cast<int>(uniform(0, 2.999))];
      break;
    }
    case Condition::kBrightBorder: {
      // White objects half outside the picture, brighter than most papers, at two edges.
      dfpd::Prop top;
      top.xMm = uniform(-area.width / 3, area.width / 3);
      top.yMm = -area.height / 2 - 5;
      top.widthMm = uniform(60, 140);
      top.heightMm = uniform(40, 70);
      top.angleDeg = uniform(-10, 10);
      dfpd::Prop side = top;
      side.xMm = (uniform(0, 1) < 0.5 ? -1 : 1) * (area.width / 2 + 5);
      side.yMm = uniform(-area.height / 3, area.height / 3);
      side.widthMm = uniform(40, 70);
      side.heightMm = uniform(60, 140);
      scene->props = {top, side};
      break;
    }
    case Condition::kShadow: {
      // A soft shadow whose edge crosses the page near its middle.
      scene->shadow.strength = uniform(0.3, 0.55);
      scene->shadow.xMm = doc.xMm + uniform(-20, 20);
      scene->shadow.yMm = doc.yMm + uniform(-20, 20);
      scene->shadow.angleDeg = uniform(0, 360);
      scene->shadow.softnessMm = uniform(8, 30);
      break;
    }
    case Condition::kHand: {
      // A hand holding the page at the middle of a long side, fingers on the page.
      const bool wide = doc.widthMm > doc.heightMm;
      const double side = wide ? doc.widthMm : doc.heightMm;
      const double reach = (wide ? doc.heightMm : doc.widthMm) / 2;
      dfpd::Prop hand;
      hand.kind = dfpd::PropKind::kHand;
      hand.colour = {120, 150, 205};
      hand.heightMm = std::min(80.0, 0.35 * side);
      hand.widthMm = hand.heightMm * 1.1;
      const double sign = uniform(0, 1) < 0.5 ? -1 : 1;
      // In the page's own frame: beside the long side, the fingertips 20 mm onto the page.
      const double offset = sign * (reach + 0.5 * hand.widthMm - 20);
      const double a = doc.angleDeg * CV_PI / 180, c = std::cos(a), sn = std::sin(a);
      const cv::Point2d local = wide ? cv::Point2d(0, offset) : cv::Point2d(offset, 0);
      hand.xMm = doc.xMm + local.x * c + local.y * sn;
      hand.yMm = doc.yMm - local.x * sn + local.y * c;
      // Fingers point at the page's centre.
      hand.angleDeg = doc.angleDeg + (wide ? (sign > 0 ? 90 : -90) : (sign > 0 ? 180 : 0));
      scene->props = {hand};
      break;
    }
  }
}

// A corner this far off (preview pixels) is another outline, not a coarse fit of the page.
constexpr double kWrongOutline = 10.0;

struct SceneFigures {
  int good[5] = {};        // within 3 preview pixels, per condition
  int scenes[5] = {};      // per condition
  int wrongValid[5] = {};  // another outline, yet reported as a valid frame
  int Good() const { return good[0] + good[1] + good[2] + good[3] + good[4]; }
  int WrongValid() const {
    return wrongValid[0] + wrongValid[1] + wrongValid[2] + wrongValid[3] + wrongValid[4];
  }
  int Scenes() const { return scenes[0] + scenes[1] + scenes[2] + scenes[3] + scenes[4]; }
};

// With OVG_DUMP_DIR set, a missed scene is written there: the detector's input with the true
// outline in green and the found one in red.
void DumpMiss(const cv::Mat& picture, const std::array<cv::Point2d, 4>& truth,
              const std::array<cv::Point2d, 4>* found, const std::string& name) {
  const char* dir = std::getenv("OVG_DUMP_DIR");
  if (dir == nullptr) return;
  cv::Mat out = picture.clone();
  auto draw = [&](const std::array<cv::Point2d, 4>& q, const cv::Scalar& colour) {
    for (int k = 0; k < 4; ++k) cv::line(out, q[k], q[(k + 1) % 4], colour, 1, cv::LINE_AA);
  };
  draw(truth, {0, 200, 0});
  if (found != nullptr) draw(*found, {0, 0, 255});
  cv::imwrite(std::string(dir) + "/" + name + ".png", out);
  if (found == nullptr) return;
  // The worst corner enlarged.
  int worst = 0;
  for (int k = 1; k < 4; ++k)
    if (cv::norm((*found)[k] - truth[k]) > cv::norm((*found)[worst] - truth[worst])) worst = k;
  const cv::Rect around = cv::Rect(cv::Point(truth[worst]) - cv::Point(40, 40), cv::Size(80, 80)) &
                          cv::Rect(0, 0, picture.cols, picture.rows);
  cv::Mat zoom;
  cv::resize(picture(around), zoom, {}, 6, 6, cv::INTER_NEAREST);
  const cv::Point2d origin(around.x, around.y);
  for (int k = 0; k < 4; ++k) {
    cv::line(zoom, (truth[k] - origin) * 6, (truth[(k + 1) % 4] - origin) * 6, {0, 200, 0}, 1);
    cv::line(zoom, ((*found)[k] - origin) * 6, ((*found)[(k + 1) % 4] - origin) * 6, {0, 0, 255},
             1);
  }
  cv::imwrite(std::string(dir) + "/" + name + "_zoom.png", zoom);
}

// `perModel` random scenes for each of two models, plain or (`hard`) taking the hard
// conditions in turn; prints the figures.
SceneFigures RunScenes(int perModel, bool hard, unsigned seed) {
  std::mt19937 random(seed);
  auto uniform = [&](double a, double b) {
    return std::uniform_real_distribution<double>(a, b)(random);
  };
  const dfpd::Bgr desks[] = {
      {58, 66, 74}, {40, 40, 40}, {90, 110, 130}, {60, 90, 60}, {120, 100, 90}};
  const dfpd::Bgr papers[] = {{245, 247, 248}, {215, 240, 250}, {240, 225, 220}, {230, 230, 230}};
  const cv::Size2d sizes[] = {{148, 210}, {105, 148}, {210, 148}, {140, 216}, {120, 170}, {85, 55}};
  const dfpd::DocumentKind kinds[] = {dfpd::DocumentKind::kText, dfpd::DocumentKind::kBlank,
                                      dfpd::DocumentKind::kGrid};
  SceneFigures figures;
  double worst = 0;
  std::vector<double> errors;
  for (int model : {7750, 7756}) {
    dfpd::CameraSetup setup;
    setup.type = model;
    PreviewPipeline pipeline(setup);
    dfpd::CameraGeometry geometry(setup);
    const cv::Size2d area = geometry.DocumentAreaMm();
    for (int i = 0; i < perModel; ++i) {
      dfpd::Scene scene;
      scene.desk = desks[random() % 5];
      dfpd::Document doc;
      doc.kind = kinds[random() % 3];
      const cv::Size2d size = sizes[random() % 6];
      doc.widthMm = size.width;
      doc.heightMm = size.height;
      doc.paper = papers[random() % 4];
      // Anywhere inside the document area with 5 mm to spare; a sheet too large for its angle
      // is turned less.
      double hw = 0, hh = 0;
      do {
        doc.angleDeg = uniform(-20, 20);
        const double a = std::abs(doc.angleDeg) * CV_PI / 180;
        hw = (size.width * std::cos(a) + size.height * std::sin(a)) / 2 + 5;
        hh = (size.width * std::sin(a) + size.height * std::cos(a)) / 2 + 5;
      } while (hw > area.width / 2 || hh > area.height / 2);
      doc.xMm = uniform(-area.width / 2 + hw, area.width / 2 - hw);
      doc.yMm = uniform(-area.height / 2 + hh, area.height / 2 - hh);
      scene.documents.push_back(doc);
      const auto condition = hard ? static_cast<Condition>(1 + i % 4) : Condition::kPlain;
      MakeHard(condition, area, uniform, &scene);
      ++figures.scenes[static_cast<int>(condition)];
      dfpd::SensorSettings sensor;
      sensor.led = random() % 2 == 0;
      sensor.seed = i + 1;
      const std::string name = std::to_string(model) + "_" + std::to_string(i);
      if (std::getenv("OVG_ONLY") != nullptr && name != std::getenv("OVG_ONLY")) continue;
      pipeline.Run(scene, sensor);
      const dfpd::GroundTruth truth = dfpd::ComputeGroundTruth(scene, setup);
      std::array<cv::Point2d, 4> found;
      const auto expected = InDetectorOrder(truth.documents.at(0).previewBitmap);
      if (!pipeline.Corners(&found)) {
        errors.push_back(1e9);
        DumpMiss(pipeline.LastPicture(), expected, nullptr, name);
        if (std::getenv("OVG_DUMP"))
          std::printf(
              "not found %d (%s): model %d kind %d size %.0fx%.0f angle %.1f led %d desk %d "
              "paper %d\n",
              i, ConditionName(condition), model, static_cast<int>(doc.kind), size.width,
              size.height, doc.angleDeg, sensor.led ? 1 : 0, scene.desk[0], doc.paper[0]);
        continue;
      }
      double error = 0;
      for (int k = 0; k < 4; ++k) error = std::max(error, cv::norm(found[k] - expected[k]));
      errors.push_back(error);
      worst = std::max(worst, error);
      if (error > kWrongOutline && pipeline.ValidFrame())
        ++figures.wrongValid[static_cast<int>(condition)];
      if (error > 3.0) DumpMiss(pipeline.LastPicture(), expected, &found, name);
      if (error <= 3.0) {
        ++figures.good[static_cast<int>(condition)];
      } else if (std::getenv("OVG_DUMP")) {
        std::printf(
            "error %.1f %d (%s): model %d kind %d size %.0fx%.0f angle %.1f led %d desk %d\n",
            error, i, ConditionName(condition), model, static_cast<int>(doc.kind), size.width,
            size.height, doc.angleDeg, sensor.led ? 1 : 0, scene.desk[0]);
      }
    }
  }
  std::sort(errors.begin(), errors.end());
  std::printf(
      "simulated scenes: %d of %d within 3 preview pixels; median worst-corner error "
      "%.2f px, 95th percentile %.2f px\n",
      figures.Good(), figures.Scenes(), errors[errors.size() / 2],
      errors[errors.size() * 95 / 100]);
  for (int c = 0; c < 5; ++c)
    if (figures.scenes[c] > 0)
      std::printf("  %-30s %d of %d, %d wrong outlines reported valid\n",
                  ConditionName(static_cast<Condition>(c)), figures.good[c], figures.scenes[c],
                  figures.wrongValid[c]);
  return figures;
}

TEST(SimulatorAcceptance, DetectsDocumentsInTwoHundredScenes) {
  const SceneFigures figures = RunScenes(100, false, 7750);
  EXPECT_GE(figures.Good(), figures.Scenes() * 98 / 100);
  EXPECT_EQ(figures.WrongValid(), 0);
}

// A light desk, bright objects at the border, a shadow across the page, a hand holding it: 50
// scenes each. At least the plain scenes' 98 % in all; the floors below hold what is reached, so
// that a change that loses ground shows. What is missed must not pass for a document: no other
// outline is reported as a valid frame.
TEST(SimulatorAcceptance, DetectsDocumentsInHardScenes) {
  const SceneFigures figures = RunScenes(100, true, 7751);
  const int floors[5] = {0, kLightDeskFloor, kBrightBorderFloor, kShadowFloor, kHandFloor};
  for (int c = 1; c < 5; ++c)
    EXPECT_GE(figures.good[c], floors[c]) << ConditionName(static_cast<Condition>(c));
  EXPECT_GE(figures.Good(), kHardFloor);
  EXPECT_GE(figures.Good(), figures.Scenes() * 98 / 100);
  EXPECT_EQ(figures.WrongValid(), 0);
}

TEST(SimulatorAcceptance, EmptyDeskNeverReportsADocument) {
  const dfpd::Bgr desks[] = {{58, 66, 74}, {40, 40, 40}, {90, 110, 130}, {120, 100, 90}};
  for (int model : {7750, 7756}) {
    dfpd::CameraSetup setup;
    setup.type = model;
    PreviewPipeline pipeline(setup);
    for (const auto& desk : desks) {
      for (bool led : {true, false}) {
        dfpd::Scene scene;
        scene.desk = desk;
        dfpd::SensorSettings sensor;
        sensor.led = led;
        for (int frame = 0; frame < 4; ++frame) {
          sensor.seed = frame + 1;
          pipeline.Run(scene, sensor);
          EXPECT_EQ(pipeline.Check(), 0) << "model " << model << " led " << led;
        }
        int count = -1;
        ASSERT_EQ(OVGraphicDetectObjectGetDetectedObjectCount(pipeline.detector(), &count), 0);
        EXPECT_EQ(count, 0);
      }
    }
  }
}

TEST(SimulatorAcceptance, ReferenceCardAloneGivesTheNullObjectAndTheResolution) {
  for (int model : {7750, 7756}) {
    for (double angle : {-8.0, 0.0, 14.0}) {
      dfpd::CameraSetup setup;
      setup.type = model;
      PreviewPipeline pipeline(setup);
      dfpd::Scene scene;
      dfpd::Document card;
      card.kind = dfpd::DocumentKind::kNullObject;
      card.xMm = 20;
      card.yMm = -30;
      card.angleDeg = angle;
      scene.documents.push_back(card);
      dfpd::SensorSettings sensor;
      std::vector<int> results;
      for (int frame = 0; frame < 5; ++frame) {
        sensor.seed = frame + 1;
        pipeline.Run(scene, sensor);
        results.push_back(pipeline.Check());
      }
      EXPECT_EQ(results, (std::vector<int>{0, 0, 0, -1, -1})) << model << " " << angle;
      std::array<cv::Point2d, 4> p;
      ASSERT_TRUE(pipeline.Corners(&p));
      // Resolution as the preview processing computes it from the card's long side.
      const double measured =
          std::max(cv::norm(p[0] - p[1]), cv::norm(p[0] - p[3])) / 8.9 * 2.54 * 4;
      const auto truth =
          InDetectorOrder(dfpd::ComputeGroundTruth(scene, setup).documents[0].previewBitmap);
      const double expected =
          std::max(cv::norm(truth[0] - truth[1]), cv::norm(truth[0] - truth[3])) / 8.9 * 2.54 * 4;
      EXPECT_NEAR(measured, expected, expected * 0.02) << model << " " << angle;
      std::printf("model %d card at %.0f deg: %.1f dpi measured, %.1f dpi true\n", model, angle,
                  measured, expected);
    }
  }
}

// Centres of the dark lines crossing a row (or column) profile.
std::vector<double> LineCentres(const std::vector<double>& profile) {
  std::vector<double> centres;
  double paper = 0;
  for (double v : profile) paper = std::max(paper, v);
  const double level = paper * 0.6;
  for (size_t i = 0; i < profile.size();) {
    if (profile[i] >= level) {
      ++i;
      continue;
    }
    double sum = 0, weighted = 0;
    size_t j = i;
    for (; j < profile.size() && profile[j] < level; ++j) {
      sum += level - profile[j];
      weighted += (level - profile[j]) * j;
    }
    centres.push_back(weighted / sum);
    i = j;
  }
  return centres;
}

TEST(SimulatorAcceptance, GridPageComesOutStraightAndSquare) {
  for (int model : {7750, 7756}) {
    for (int lens : {2, 3}) {
      dfpd::CameraSetup setup;
      setup.type = model;
      setup.lensVersion = lens;
      dfpd::Scene scene;
      dfpd::Document grid;
      grid.kind = dfpd::DocumentKind::kGrid;
      grid.widthMm = model == 7756 ? 400 : 200;
      grid.heightMm = 290;
      scene.documents.push_back(grid);
      dfpd::SimRenderer renderer;
      dfpd::SensorSettings sensor;
      cv::Mat raw;
      renderer.RenderFull(scene, setup, sensor, raw);
      cv::Mat padded(raw.rows + 192, raw.cols + 256, CV_8UC1, cv::Scalar(255));
      raw.copyTo(padded(cv::Rect(128, 96, raw.cols, raw.rows)));
      const bool landscape = dfpd::IsLandscapeSensor(model);
      const cv::Rect cut = setup.cutOff;
      const cv::Rect region = landscape ? cv::Rect(cut.y, cut.x, cut.height, cut.width) : cut;
      cv::Mat full(region.height, region.width, CV_8UC3);
      OVGHandle rawImage = 0, fullImage = 0;
      ASSERT_EQ(OVGraphicImageCreate(&rawImage, padded.cols, padded.rows, 0, 8, kOVGLayoutBayer,
                                     padded.data, nullptr),
                0);
      ASSERT_EQ(OVGraphicImageCreate(&fullImage, full.cols, full.rows, 0, 24, kOVGLayoutBGR,
                                     full.data, nullptr),
                0);
      const auto& c = setup.corners;
      ASSERT_EQ(OVGraphicProcessImageROI2(rawImage, fullImage, nullptr, model, region.x, region.y,
                                          region.width, region.height, nullptr, 0, 13, 0, nullptr,
                                          lens, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], 0),
                0);
      OVGraphicImageFree(rawImage);
      OVGraphicImageFree(fullImage);
      cv::Mat gray;
      cv::cvtColor(full, gray, cv::COLOR_BGR2GRAY);

      // Where the page lies in the full image, shrunk by 8 mm so that only grid is measured.
      const auto truth = dfpd::ComputeGroundTruth(scene, setup).documents[0].fullImage;
      const double pxPerMm = cv::norm(truth[1] - truth[0]) / grid.widthMm;
      // The full image shows the document area at the cut-off rectangle's size, which need not
      // have the area's proportions: the expected grid cell is as wide and high as the truth says.
      const double expectedAspect = (cv::norm(truth[1] - truth[0]) / grid.widthMm) /
                                    (cv::norm(truth[3] - truth[0]) / grid.heightMm);
      const cv::Rect inner(cv::Point(static_cast<int>(truth[0].x + 8 * pxPerMm),
                                     static_cast<int>(truth[0].y + 8 * pxPerMm)),
                           cv::Point(static_cast<int>(truth[2].x - 8 * pxPerMm),
                                     static_cast<int>(truth[2].y - 8 * pxPerMm)));
      // Vertical lines: their centres along many rows; horizontal lines likewise.
      std::vector<std::vector<cv::Point2d>> verticals, horizontals;
      for (int y = inner.y; y < inner.br().y; y += 7) {
        std::vector<double> profile(gray.ptr<uint8_t>(y) + inner.x,
                                    gray.ptr<uint8_t>(y) + inner.br().x);
        const auto centres = LineCentres(profile);
        if (verticals.empty()) verticals.resize(centres.size());
        if (centres.size() != verticals.size()) continue;  // a horizontal line crosses here
        for (size_t k = 0; k < centres.size(); ++k)
          verticals[k].emplace_back(inner.x + centres[k], y);
      }
      for (int x = inner.x; x < inner.br().x; x += 7) {
        std::vector<double> profile;
        for (int y = inner.y; y < inner.br().y; ++y) profile.push_back(gray.at<uint8_t>(y, x));
        const auto centres = LineCentres(profile);
        if (horizontals.empty()) horizontals.resize(centres.size());
        if (centres.size() != horizontals.size()) continue;
        for (size_t k = 0; k < centres.size(); ++k)
          horizontals[k].emplace_back(x, inner.y + centres[k]);
      }
      ASSERT_GT(verticals.size(), 10u);
      ASSERT_GT(horizontals.size(), 10u);
      double worstStraight = 0, worstSquare = 0;
      std::vector<double> vAngles, hAngles, vPositions, hPositions;
      auto fit = [&](const std::vector<cv::Point2d>& pts, std::vector<double>* angles,
                     std::vector<double>* positions, bool vertical) {
        cv::Vec4d l;
        cv::fitLine(pts, l, cv::DIST_L2, 0, 0.01, 0.01);
        double dev = 0;
        for (const auto& p : pts)
          dev = std::max(dev, std::abs((p.x - l[2]) * l[1] - (p.y - l[3]) * l[0]));
        worstStraight = std::max(worstStraight, dev / cv::norm(pts.front() - pts.back()));
        angles->push_back(std::atan2(l[1], l[0]) * 180 / CV_PI);
        positions->push_back(vertical ? l[2] : l[3]);
      };
      for (const auto& v : verticals) fit(v, &vAngles, &vPositions, true);
      for (const auto& h : horizontals) fit(h, &hAngles, &hPositions, false);
      for (double v : vAngles)
        for (double h : hAngles)
          worstSquare =
              std::max(worstSquare, std::abs(std::abs(std::fmod(v - h + 360, 180.0)) - 90));
      const double pitchX = (vPositions.back() - vPositions.front()) / (vPositions.size() - 1);
      const double pitchY = (hPositions.back() - hPositions.front()) / (hPositions.size() - 1);
      std::printf(
          "model %d lens %d: straightness %.3f %%, squareness %.3f deg, pitch x/y %.4f "
          "(expected %.4f)\n",
          model, lens, worstStraight * 100, worstSquare, pitchX / pitchY, expectedAspect);
      EXPECT_LT(worstStraight, 0.005) << model << " lens " << lens;
      EXPECT_LT(worstSquare, 0.5) << model << " lens " << lens;
      EXPECT_NEAR(pitchX / pitchY / expectedAspect, 1.0, 0.005) << model << " lens " << lens;
      // The grid's pitch matches the page's scale to 0.5 %.
      EXPECT_NEAR(pitchX / (10 * pxPerMm), 1.0, 0.005) << model << " lens " << lens;
    }
  }
}

}  // namespace
