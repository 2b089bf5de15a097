// vidora-quality: runs the imaging library's document binarizer and document detector over
// folders of pictures with ground truth and prints per-file and mean figures.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ovgraphic/ovgraphic.h"

namespace fs = std::filesystem;

namespace {

// Exit codes: 0 after a run that measured at least one file, 1 when nothing could be measured or
// the output folder fails, 2 for argument problems.
constexpr int kUsage = 2;
constexpr int kFailed = 1;

const char* kHelp = R"(usage: vidora-quality binarize FOLDER [--out DIR] [--only TEXT]
       vidora-quality detect FOLDER [--out DIR] [--only TEXT] [--long-side N]

binarize  FOLDER/images/NAME.* with FOLDER/gt/NAME_gt.png (ink where the mask is 0). Prints
          F-measure, precision, recall and PSNR of the library's document binarizer, of one
          global Otsu threshold and of Sauvola (radius 15, k 0.2), per file and as means.
detect    FOLDER/images/* with FOLDER/gt.json ("corners": four [x, y], top-left first, clockwise).
          Each picture is scaled to a preview (long side 916 unless --long-side) and given to
          the document detector. Prints the worst corner's error in percent of the picture's
          diagonal, the quadrilaterals' intersection over union and the validity flag.
--out DIR  writes the results as PNG pictures into DIR (created if missing).
--only     measures only the files whose name contains TEXT.
)";

// command and folder come from the first two bare arguments; longSide is the preview's long side,
// limited to 64..8000 by main.
struct Options {
  std::string command, folder, out, only;
  int longSide = 916;
};

// Ink (255) and paper (0) masks and the figures between them.
struct BinaryScore {
  // f, precision and recall are percentages, psnr is in decibels.
  double f = 0, precision = 0, recall = 0, psnr = 0;
};

// tp counts pixels that are ink in both masks; precision = tp / found, recall = tp / truth, F is
// their harmonic mean, and PSNR comes from the share of differing pixels, with 99 when none
// differ. Example: 1000 true ink pixels, 800 found, 700 of them right: P 87.5, R 70, F 77.78; if
// 1% of all pixels differ, PSNR is 20.
BinaryScore Compare(const cv::Mat& inkFound, const cv::Mat& inkTruth) {
  const double tp = cv::countNonZero(inkFound & inkTruth);
  const double found = cv::countNonZero(inkFound);
  const double truth = cv::countNonZero(inkTruth);
  cv::Mat diff;
  cv::bitwise_xor(inkFound, inkTruth, diff);
  // The share is over all pixels of the truth mask, so both masks need the same size, which
  // Binarize makes sure of.
  const double wrong = cv::countNonZero(diff) / static_cast<double>(inkTruth.total());
  BinaryScore s;
  s.precision = found > 0 ? 100 * tp / found : 0;
  s.recall = truth > 0 ? 100 * tp / truth : 0;
  s.f = s.precision + s.recall > 0 ? 2 * s.precision * s.recall / (s.precision + s.recall) : 0;
  s.psnr = wrong > 0 ? 10 * std::log10(1 / wrong) : 99;
  return s;
}

// The library reads a clone of the page and writes into out's buffer, which the returned Mat
// shares; the threshold argument is the maximum grey value from GetMinMax. The && chain stops at
// the first failing step, and any failure leaves the result empty.
cv::Mat LibraryBinarize(const cv::Mat& gray) {
  cv::Mat in = gray.clone(), out(gray.size(), CV_8UC1, cv::Scalar(128));
  OVGHandle src = 0, dst = 0, optimizer = 0;
  int lo = 0, hi = 255;
  cv::Mat result;
  if (OVGraphicImageCreate(&src, in.cols, in.rows, 0, 8, kOVGLayoutGray, in.data, nullptr) == 0 &&
      OVGraphicImageCreate(&dst, out.cols, out.rows, 0, 8, kOVGLayoutGray, out.data, nullptr) ==
          0 &&
      OVGraphicOptimizerCreate(&optimizer) == 0 && OVGraphicImageGetMinMax(src, &lo, &hi) == 0 &&
      OVGraphicOptimizerBinarize(optimizer, src, dst, hi) == 0) {
    result = out;
  }
  OVGraphicOptimizerFree(optimizer);
  OVGraphicImageFree(src);
  OVGraphicImageFree(dst);
  return result;
}

// A single global threshold chosen by Otsu's method; pixels above it become 255, paper, so ink is
// 0 as in the other methods.
cv::Mat Otsu(const cv::Mat& gray) {
  cv::Mat out;
  cv::threshold(gray, out, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  return out;
}

// Sauvola's rule T = m (1 + k (s / 128 - 1)) over a (2r + 1) square window.
cv::Mat Sauvola(const cv::Mat& gray, int radius, double k) {
  // The integral images have one more row and column than the page, so corners y1 and x1 may equal
  // rows and cols. Windows are clipped at the edges and n counts only the pixels inside: at (0,0)
  // with radius 15 the window is 16 x 16, n = 256.
  cv::Mat sum, squares;
  cv::integral(gray, sum, squares, CV_64F, CV_64F);
  cv::Mat out(gray.size(), CV_8UC1);
  for (int y = 0; y < gray.rows; ++y) {
    const int y0 = std::max(0, y - radius), y1 = std::min(gray.rows, y + radius + 1);
    for (int x = 0; x < gray.cols; ++x) {
      const int x0 = std::max(0, x - radius), x1 = std::min(gray.cols, x + radius + 1);
      const double n = static_cast<double>(y1 - y0) * (x1 - x0);
      const double s1 = sum.at<double>(y1, x1) - sum.at<double>(y0, x1) - sum.at<double>(y1, x0) +
                        sum.at<double>(y0, x0);
      const double s2 = squares.at<double>(y1, x1) - squares.at<double>(y0, x1) -
                        squares.at<double>(y1, x0) + squares.at<double>(y0, x0);
      const double mean = s1 / n;
      // max with 0 keeps rounding from producing a negative variance.
      const double deviation = std::sqrt(std::max(0.0, s2 / n - mean * mean));
      // Example: mean 200, deviation 20, k 0.2 gives 200 x (1 + 0.2 x (20/128 - 1)) = 166.25, so a
      // pixel of 170 becomes paper and one of 160 ink.
      const double level = mean * (1 + k * (deviation / 128 - 1));
      out.at<uint8_t>(y, x) = gray.at<uint8_t>(y, x) > level ? 255 : 0;
    }
  }
  return out;
}

// Keeps regular files whose extension matches the list exactly, case included, and whose name
// contains only, when only is set, then sorts them by path. With the error_code overload, a
// missing folder gives an empty list instead of throwing.
std::vector<fs::path> Pictures(const fs::path& folder, const std::string& only) {
  std::vector<fs::path> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file()) continue;
    if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".tif" && ext != ".bmp")
      continue;
    if (!only.empty() && entry.path().filename().string().find(only) == std::string::npos) continue;
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The truth for images/NAME.* is gt/NAME_gt.png. Pages without truth, with a size mismatch, or on
// which the library fails are skipped and left out of the means.
int Binarize(const Options& o) {
  const fs::path images = fs::path(o.folder) / "images", truths = fs::path(o.folder) / "gt";
  const auto files = Pictures(images, o.only);
  if (files.empty()) {
    std::fprintf(stderr, "vidora-quality: no pictures in %s\n", images.c_str());
    return kFailed;
  }
  // Used both in the means table and in the names of the files written under --out.
  const char* names[] = {"ours", "otsu", "sauvola"};
  std::array<BinaryScore, 3> total{};
  // Smallest F of ours minus Otsu's over all pages; a negative value means Otsu did better on that
  // page.
  double worstMargin = 1e9;
  std::string worstFile;
  int measured = 0;
  std::printf("%-22s %7s %7s %7s %6s | %7s %6s | %7s %6s | %8s\n", "file", "F", "P", "R", "PSNR",
              "F otsu", "PSNR", "F sauv", "PSNR", "ms ours");
  for (const auto& file : files) {
    const std::string stem = file.stem().string();
    const fs::path truthFile = truths / (stem + "_gt.png");
    cv::Mat gray = cv::imread(file.string(), cv::IMREAD_GRAYSCALE);
    cv::Mat truth = cv::imread(truthFile.string(), cv::IMREAD_GRAYSCALE);
    if (gray.empty() || truth.empty() || truth.size() != gray.size()) {
      std::fprintf(stderr, "vidora-quality: %s: picture or ground truth %s missing or unequal\n",
                   stem.c_str(), truthFile.c_str());
      continue;
    }
    const cv::Mat inkTruth = truth == 0;
    // Only the library call is timed; Otsu and Sauvola run afterwards.
    const auto start = std::chrono::steady_clock::now();
    cv::Mat ours = LibraryBinarize(gray);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ours.empty()) {
      std::fprintf(stderr, "vidora-quality: %s: the binarizer failed\n", stem.c_str());
      continue;
    }
    const cv::Mat results[] = {ours, Otsu(gray), Sauvola(gray, 15, 0.2)};
    std::array<BinaryScore, 3> s;
    for (int m = 0; m < 3; ++m) {
      // results[m] == 0 gives 255 where a method marked ink, the same convention as inkTruth.
      s[m] = Compare(results[m] == 0, inkTruth);
      total[m].f += s[m].f;
      total[m].precision += s[m].precision;
      total[m].recall += s[m].recall;
      total[m].psnr += s[m].psnr;
      if (!o.out.empty())
        cv::imwrite((fs::path(o.out) / (stem + "_" + names[m] + ".png")).string(), results[m]);
    }
    ++measured;
    if (s[0].f - s[1].f < worstMargin) {
      worstMargin = s[0].f - s[1].f;
      worstFile = stem;
    }
    std::printf("%-22s %7.2f %7.2f %7.2f %6.2f | %7.2f %6.2f | %7.2f %6.2f | %8.1f\n", stem.c_str(),
                s[0].f, s[0].precision, s[0].recall, s[0].psnr, s[1].f, s[1].psnr, s[2].f,
                s[2].psnr, ms);
    std::fflush(stdout);
  }
  // Stops before the means when no page was measured, so they never divide by zero.
  if (measured == 0) return kFailed;
  std::printf("\n%-10s %7s %7s %7s %7s   (means over %d pages)\n", "method", "F", "P", "R", "PSNR",
              measured);
  for (int m = 0; m < 3; ++m)
    std::printf("%-10s %7.2f %7.2f %7.2f %7.2f\n", names[m], total[m].f / measured,
                total[m].precision / measured, total[m].recall / measured,
                total[m].psnr / measured);
  std::printf("worst page against Otsu: %s, %+.2f points\n", worstFile.c_str(), worstMargin);
  return 0;
}

using Quad = std::array<cv::Point2d, 4>;

// The detector's corners P1 top-right, P2 top-left, P3 bottom-left, P4 bottom-right, turned
// into the order of the ground truth: top-left, top-right, bottom-right, bottom-left.
bool Detect(const cv::Mat& preview, Quad* quad, int* valid, double* ms) {
  // A clone is handed to the library, which receives a pointer to its data.
  cv::Mat picture = preview.clone();
  OVGHandle detector = 0, image = 0;
  bool ok = OVGraphicDetectObjectCreate(&detector, picture.cols, picture.rows) == 0 &&
            OVGraphicImageCreate(&image, picture.cols, picture.rows, 0, 24, kOVGLayoutBGR,
                                 picture.data, nullptr) == 0;
  // Only Analyse is timed, not the creation of the detector or image.
  const auto start = std::chrono::steady_clock::now();
  ok = ok && OVGraphicDetectObjectAnalyse(detector, image) == 0;
  *ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  int (*get[4])(OVGHandle, int*, int*) = {
      OVGraphicDetectObjectGetObjectPoint2, OVGraphicDetectObjectGetObjectPoint1,
      OVGraphicDetectObjectGetObjectPoint4, OVGraphicDetectObjectGetObjectPoint3};
  // The first failing getter ends the loop and ok turns false; later entries of quad keep what
  // they held.
  for (int i = 0; ok && i < 4; ++i) {
    int x = 0, y = 0;
    ok = get[i](detector, &x, &y) == 0;
    (*quad)[i] = cv::Point2d(x, y);
  }
  *valid = 0;
  // valid stays 0 whenever detection failed.
  if (ok) OVGraphicDetectObjectIsValidFrame(detector, valid);
  OVGraphicImageFree(image);
  OVGraphicDetectObjectFree(detector);
  return ok;
}

// Either quadrilateral being non-convex gives 0. Otherwise union = area A + area B - intersection;
// two 10 x 10 squares overlapping by half give 50 / 150 = 0.333.
double Iou(const Quad& a, const Quad& b) {
  std::vector<cv::Point2f> pa(a.begin(), a.end()), pb(b.begin(), b.end()), common;
  const double areaA = cv::contourArea(pa), areaB = cv::contourArea(pb);
  if (!cv::isContourConvex(pa) || !cv::isContourConvex(pb)) return 0;
  const double inter = cv::intersectConvexConvex(pa, pb, common, true);
  const double uni = areaA + areaB - inter;
  return uni > 0 ? inter / uni : 0;
}

// Keys of gt.json are picture paths relative to the folder. Entries without four corners are
// skipped silently; unreadable pictures are skipped with a message, and neither counts as
// measured.
int DetectFolder(const Options& o) {
  const fs::path gtFile = fs::path(o.folder) / "gt.json";
  std::ifstream in(gtFile);
  nlohmann::json gt = nlohmann::json::parse(in, nullptr, false);
  // Parsing without exceptions marks bad JSON as discarded instead of throwing.
  if (!in || gt.is_discarded() || !gt.is_object()) {
    std::fprintf(stderr, "vidora-quality: cannot read %s\n", gtFile.c_str());
    return kFailed;
  }
  int measured = 0, within = 0, notFound = 0, wrongValid = 0, wrongInvalid = 0;
  double errorSum = 0, iouSum = 0, msSum = 0, msWorst = 0;
  std::printf("%-32s %9s %6s %6s %8s\n", "file", "error %", "IoU", "valid", "ms");
  for (const auto& [key, entry] : gt.items()) {
    if (!o.only.empty() && key.find(o.only) == std::string::npos) continue;
    const auto corners = entry.find("corners");
    if (corners == entry.end() || !corners->is_array() || corners->size() != 4) continue;
    cv::Mat photo = cv::imread((fs::path(o.folder) / key).string(), cv::IMREAD_COLOR);
    if (photo.empty()) {
      std::fprintf(stderr, "vidora-quality: cannot read %s\n", key.c_str());
      continue;
    }
    // Scales so the long side becomes longSide, and the truth is scaled by the same factor.
    // Example: a 3000 x 4000 photo with 916 gives scale 0.229 and a 687 x 916 preview.
    const double scale = static_cast<double>(o.longSide) / std::max(photo.cols, photo.rows);
    cv::Mat preview;
    cv::resize(photo, preview, cv::Size(), scale, scale,
               scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    Quad truth;
    for (int i = 0; i < 4; ++i)
      truth[i] =
          cv::Point2d((*corners)[i][0].get<double>(), (*corners)[i][1].get<double>()) * scale;
    Quad found;
    int valid = 0;
    double ms = 0;
    const bool ok = Detect(preview, &found, &valid, &ms);
    msSum += ms;
    msWorst = std::max(msWorst, ms);
    ++measured;
    // For 687 x 916 the diagonal is 1145, so the 2% limit is about 22.9 pixels.
    const double diagonal = std::hypot(preview.cols, preview.rows);
    double error = 0, iou = 0;
    if (ok) {
      // Corners lie on pixel centres in the detector's answer and on pixel edges in the truth.
      for (int i = 0; i < 4; ++i)
        error = std::max(error, cv::norm(found[i] + cv::Point2d(0.5, 0.5) - truth[i]));
      error = 100 * error / diagonal;
      iou = Iou(found, truth);
    } else {
      ++notFound;
    }
    // Failed detections add 100 to the error sum and 0 to the IoU sum; found errors are capped at
    // 100 in the sum.
    const bool good = ok && error <= 2.0;
    within += good ? 1 : 0;
    // Found but outside 2% is split by the detector's validity flag.
    if (ok && !good) (valid ? wrongValid : wrongInvalid) += 1;
    errorSum += ok ? std::min(error, 100.0) : 100.0;
    iouSum += iou;
    if (ok)
      std::printf("%-32s %9.2f %6.3f %6d %8.2f%s\n", key.c_str(), error, iou, valid, ms,
                  good ? "" : (valid ? "  WRONG, reported valid" : "  wrong, reported invalid"));
    else
      std::printf("%-32s %9s %6.3f %6s %8.2f  not found\n", key.c_str(), "-", 0.0, "-", ms);
    // Truth is drawn in green; a found quadrilateral in red when reported valid and magenta
    // otherwise (BGR order).
    if (!o.out.empty()) {
      cv::Mat shown = preview.clone();
      std::vector<cv::Point> t, f;
      for (int i = 0; i < 4; ++i) t.emplace_back(truth[i]), f.emplace_back(found[i]);
      cv::polylines(shown, t, true, cv::Scalar(0, 255, 0), 1);
      if (ok)
        cv::polylines(shown, f, true, valid ? cv::Scalar(0, 0, 255) : cv::Scalar(255, 0, 255), 1);
      cv::imwrite((fs::path(o.out) / (fs::path(key).stem().string() + "_detect.png")).string(),
                  shown);
    }
    std::fflush(stdout);
  }
  if (measured == 0) return kFailed;
  std::printf(
      "\n%d pictures: %d with the worst corner within 2 %% of the diagonal; %d not found; of the "
      "rest %d reported invalid, %d reported valid\nmean worst-corner error %.2f %% (not found "
      "counts 100), mean IoU %.3f, detection %.2f ms mean, %.2f ms worst\n",
      measured, within, notFound, wrongInvalid, wrongValid, errorSum / measured, iouSum / measured,
      msSum / measured, msWorst);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Options may appear anywhere; the first two other arguments become command and folder, and a
  // third is an error.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "-h" || a == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (a == "--out" && hasValue) {
      o.out = args[++i];
    } else if (a == "--only" && hasValue) {
      o.only = args[++i];
    } else if (a == "--long-side" && hasValue) {
      // atoi gives 0 for text that is not a number, which the range test rejects.
      o.longSide = std::atoi(args[++i].c_str());
      if (o.longSide < 64 || o.longSide > 8000) {
        std::fprintf(stderr, "vidora-quality: --long-side must lie in 64..8000\n");
        return kUsage;
      }
    } else if (o.command.empty()) {
      o.command = a;
    } else if (o.folder.empty()) {
      o.folder = a;
    } else {
      std::fprintf(stderr, "vidora-quality: unexpected argument \"%s\"\n%s", a.c_str(), kHelp);
      return kUsage;
    }
  }
  if (o.folder.empty() || (o.command != "binarize" && o.command != "detect")) {
    std::fputs(kHelp, stderr);
    return kUsage;
  }
  // The output folder is created once, before any measuring, so the writes in Binarize and
  // DetectFolder find it.
  if (!o.out.empty()) {
    std::error_code error;
    fs::create_directories(o.out, error);
    if (error) {
      std::fprintf(stderr, "vidora-quality: cannot create %s: %s\n", o.out.c_str(),
                   error.message().c_str());
      return kFailed;
    }
  }
  // One core, as the service's preview thread gets it.
  cv::setNumThreads(1);
  return o.command == "binarize" ? Binarize(o) : DetectFolder(o);
}
