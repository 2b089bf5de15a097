// A snapshot's processing, phases 2 and 3, from the raw Bayer frame of a simulated grid page at
// 7 degrees to the compressed colour picture at 300 dpi (auto-crop, contrast 50, text filter),
// against the literal chain: every step one separate pass over a fresh picture, as the steps
// read one by one (balance, demosaic, lens copy, default trapezoid, undistort, trapezoid cut,
// quarter turn, lightness, free rotation, brightness correction, text filter, resize, JPEG).
//
// Run with --benchmark_filter=Peak to see the service's peak resident memory during two
// snapshots in a row (a private bus and the real service on the simulated camera; shared
// sections are not counted).
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "capture/SecondaryFullFrameProcess.h"
#include "capture/SnapshotCamera.h"
#include "capture/full_image_chain.h"
#include "core/DriverContext.h"
#include "core/PublisherSet.h"
#include "core/image_encoding.h"
#include "core/picture_encoder.h"
#include "core/service_records.h"
#include "core/text_filter.h"
#include "dfpd/GroundTruth.h"
#include "dfpd/SimRenderer.h"
#include "ovgraphic/ovgraphic.h"
#include "scratch_root.h"
#include "service/VidoraClient.h"

namespace {

namespace fs = std::filesystem;

constexpr int kModel = 7750;
constexpr int kLens = 3;
constexpr double kAngle = 7.0;
constexpr std::array<std::int16_t, 8> kCorners{124, 56, -36, 56, 128, -64, -36, -64};
const cv::Rect kRegion(60, 80, 2628, 3504);  // the sensor region, upright
const cv::Size kTable300(2720, 3840);

struct Scene {
  cv::Mat raw;                         // 3664 x 2748 Bayer
  std::array<cv::Point2d, 4> preview;  // page corners in the preview bitmap: tl, tr, br, bl
};

const Scene& TheScene() {
  static const Scene scene = [] {
    dfpd::Scene s;
    dfpd::Document page;
    page.kind = dfpd::DocumentKind::kGrid;
    page.angleDeg = kAngle;
    page.widthMm = 176;
    page.heightMm = 250;
    s.documents = {page};
    dfpd::CameraSetup setup;
    setup.type = kModel;
    setup.lensVersion = kLens;
    Scene out;
    dfpd::SimRenderer().RenderFull(s, setup, dfpd::SensorSettings{}, out.raw);
    const dfpd::GroundTruth truth = dfpd::ComputeGroundTruth(s, setup);
    for (int i = 0; i < 4; ++i) out.preview[i] = truth.documents[0].previewBitmap[i];
    return out;
  }();
  return scene;
}

void PrivateEnvironment() {
  static const bool done = [] {
    // The heap as the service sets it up: large pictures on pages of their own, given back
    // when freed (their first touch is part of each snapshot's cost there too).
    ::mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
    static const bench::ScratchRoot root("snapshot-bench");
    ::setenv("VIDORA_ROOT", root.Path().empty() ? "/tmp" : root.Path().c_str(), 1);
    ::setenv("VIDORA_SHM_PREFIX", ("snapshot_bench_" + std::to_string(::getpid()) + "_").c_str(),
             1);
    return true;
  }();
  (void)done;
}

// The detection the preview hands the snapshot: corners P1 top-right, P2 top-left,
// P3 bottom-left, P4 bottom-right in preview pixels, the angle in thousandths.
core::VidoraServiceStatus DetectedPage() {
  const auto& p = TheScene().preview;
  core::VidoraServiceStatus status;
  const cv::Point2d order[4] = {p[1], p[0], p[3], p[2]};
  std::int32_t* fields[8] = {&status.Corner1X, &status.Corner1Y, &status.Corner2X,
                             &status.Corner2Y, &status.Corner3X, &status.Corner3Y,
                             &status.Corner4X, &status.Corner4Y};
  for (int i = 0; i < 4; ++i) {
    *fields[2 * i] = static_cast<std::int32_t>(std::lround(order[i].x));
    *fields[2 * i + 1] = static_cast<std::int32_t>(std::lround(order[i].y));
  }
  status.ObjectAngle = static_cast<std::int32_t>(-kAngle * 1000);
  status.DetectionFlag = 1;
  status.DetectedObjectCount = 2;
  status.ValidFrame = 1;
  return status;
}

core::VidoraServiceCommand Command() {
  core::VidoraServiceCommand command;
  command.Colormode = 1;
  command.Resolution = 300;
  command.AutoCrop = 1;
  command.Contrast = 50;
  command.Filter = 3;
  return command;
}

// The service's phases 2 and 3 as a snapshot runs them, publishing included.
void ServicePhases(benchmark::State& state, bool ownChain) {
  PrivateEnvironment();
  auto context = std::make_shared<core::DriverContext>(core::MakeDefaultBackend());
  context->PublishCompressed = true;
  context->Publishers.Set(
      std::make_shared<core::PublisherSet>(context->PublishCompressed, core::SectionEncoder()));
  capture::SecondaryFullFrameState phase3State;
  capture::SecondaryFullFrameInputs inputs;
  inputs.command = Command();
  inputs.snapshotStatus = DetectedPage();
  inputs.model = kModel;
  inputs.lensVersion = kLens;
  cv::Mat raw;
  double chainMs = 0, phase3Ms = 0;
  // The service keeps its maps and working pictures between snapshots: one untimed snapshot
  // first, as the camera's first one after start.
  bool warm = false;
  // The chain's request for one raw frame, as phase 2 makes it.
  // The camera keeps its full image's pixels from snapshot to snapshot.
  cv::Mat full(kRegion.height, kRegion.width, CV_8UC3);
  auto Request = [&](const cv::Mat& frame) {
    capture::FullImageChainRequest request;
    request.raw = frame;
    request.full = full;
    request.model = kModel;
    request.lensVersion = kLens;
    request.useGraphicLib = ownChain;
    request.corners = kCorners;
    request.left = kRegion.x;
    request.top = kRegion.y;
    request.width = kRegion.width;
    request.height = kRegion.height;
    return request;
  };
  for (auto _ : state) {
    state.PauseTiming();
    TheScene().raw.copyTo(raw);  // the device's buffer, filled by phase 1
    if (!warm) {
      warm = true;
      cv::Mat first = raw.clone();
      capture::SnapshotCamera::NormaliseRawFrame(first);
      capture::FullImageChainRequest request = Request(first);
      capture::RunFullImageChain(*context, request);
      capture::SecondaryFullFrameProcess(*context, request.full, inputs, phase3State);
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    capture::SnapshotCamera::NormaliseRawFrame(raw);
    capture::FullImageChainRequest request = Request(raw);
    capture::RunFullImageChain(*context, request);
    const auto chained = std::chrono::steady_clock::now();
    capture::SecondaryFullFrameProcess(*context, request.full, inputs, phase3State);
    chainMs += std::chrono::duration<double, std::milli>(chained - start).count();
    phase3Ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - chained)
            .count();
    if (context->SnapshotResult.Get().ResultKind != 8) state.SkipWithError("nothing published");
  }
  state.counters["phase2_ms"] = benchmark::Counter(chainMs, benchmark::Counter::kAvgIterations);
  state.counters["phase3_ms"] = benchmark::Counter(phase3Ms, benchmark::Counter::kAvgIterations);
  context->Publishers.Set(nullptr);
}

// ---- The literal chain -----------------------------------------------------------------

cv::Mat Balance(const cv::Mat& raw) {
  cv::Mat out = raw.clone();
  double sums[4] = {};
  for (int y = 0; y < out.rows; ++y) {
    const std::uint8_t* row = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < out.cols; ++x) sums[(y & 1) * 2 + (x & 1)] += row[x];
  }
  std::array<std::array<std::uint8_t, 256>, 4> tables{};
  for (int p = 0; p < 4; ++p) {
    for (int v = 0; v < 256; ++v) {
      const double scaled = sums[p] > 0 ? sums[0] / sums[p] * v : v;
      tables[p][v] = scaled > 254 ? 255 : static_cast<std::uint8_t>(scaled);
    }
  }
  for (int y = 0; y < out.rows; ++y) {
    std::uint8_t* row = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < out.cols; ++x) row[x] = tables[(y & 1) * 2 + (x & 1)][row[x]];
  }
  return out;
}

cv::Mat Warp(const cv::Mat& in, const std::array<cv::Point2f, 4>& source, cv::Size size) {
  const cv::Point2f target[4] = {
      {0, 0},
      {static_cast<float>(size.width - 1), 0},
      {0, static_cast<float>(size.height - 1)},
      {static_cast<float>(size.width - 1), static_cast<float>(size.height - 1)}};
  cv::Mat out;
  cv::warpPerspective(in, out, cv::getPerspectiveTransform(source.data(), target), size,
                      cv::INTER_LINEAR, cv::BORDER_CONSTANT);
  return out;
}

cv::Mat LiteralPhase2(const cv::Mat& rawIn) {
  cv::Mat raw = rawIn.clone();
  capture::SnapshotCamera::NormaliseRawFrame(raw);
  cv::Mat bordered(raw.rows + 192, raw.cols + 256, CV_8UC1, cv::Scalar(255));
  raw.copyTo(bordered(cv::Rect(128, 96, raw.cols, raw.rows)));
  const cv::Mat balanced = Balance(bordered);
  cv::Mat colour;
  cv::cvtColor(balanced, colour, cv::COLOR_BayerGB2BGR);
  const cv::Mat lens = colour.clone();  // no lens-correction picture
  const float W = static_cast<float>(lens.cols - 1), H = static_cast<float>(lens.rows - 1);
  const cv::Mat trapezoid =
      Warp(lens, {cv::Point2f(-32, 120), {W, 0}, {0, H - 68}, {W + 16, H - 12}}, lens.size());
  const cv::Matx33d cameraMatrix(1750 * 4, 0, 490 * 4, 0, 1500 * 4, 367 * 4, 0, 0, 1);
  cv::Mat undistorted;
  cv::undistort(trapezoid, undistorted, cameraMatrix, cv::Vec4d(-0.59, 2.5, 0, 0));
  const auto& c = kCorners;
  const int left = std::min({int{c[0]}, int{c[4]}, 3663, 3663 + c[6]});
  const int right = std::max({int{c[0]}, int{c[4]}, 3663, 3663 + c[6]});
  const int top = std::min({int{c[1]}, 0, 2747 + c[5], 2747 + c[7]});
  const int bottom = std::max({int{c[1]}, 0, 2747 + c[5], 2747 + c[7]});
  const cv::Size roi((right - left + 7) / 8 * 8, (bottom - top + 7) / 8 * 8);
  const float w = static_cast<float>(undistorted.cols - 1),
              h = static_cast<float>(undistorted.rows - 1);
  const cv::Mat cut = Warp(undistorted,
                           {cv::Point2f(c[0], c[1]),
                            {w + c[2], static_cast<float>(c[3])},
                            {static_cast<float>(c[4]), h + c[5]},
                            {w + c[6], h + c[7]}},
                           roi);
  cv::Mat turned, flipped, full;
  cv::transpose(cut, turned);
  cv::flip(turned, flipped, 0);
  cv::resize(flipped, full, kRegion.size(), 0, 0, cv::INTER_LINEAR);
  return full;
}

// The text filter as its steps read: the whole work picture at the scale factor, its boosted
// grey copy blurred, four stripes copied out and thresholded by OpenCV on a thread each and
// copied back, the Lab lightness toned on four stripes on a thread each, the scale back.
void LiteralTextFilter(cv::Mat& picture, const core::TextFilterParams& p) {
  cv::Mat work;
  cv::resize(picture, work, picture.size() * p.scaleFactor, 0, 0, cv::INTER_LINEAR);
  cv::Mat grey;
  cv::cvtColor(work, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(grey, -1, p.brightnessBoost / 100.0);
  cv::GaussianBlur(grey, grey, cv::Size(3, 3), 0);
  const int stripeRows = work.rows / 4;
  const auto stripes = [&](const std::function<void(int)>& job) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(job, i);
    for (auto& t : threads) t.join();
  };
  stripes([&](int i) {
    cv::Mat stripe = grey.rowRange(i * stripeRows, (i + 1) * stripeRows).clone();
    cv::adaptiveThreshold(stripe, stripe, 255, cv::ADAPTIVE_THRESH_GAUSSIAN_C, cv::THRESH_BINARY,
                          p.blockSize, p.offset);
    stripe.copyTo(grey.rowRange(i * stripeRows, (i + 1) * stripeRows));
  });
  const auto table = core::TextFilterToneTable(p.contrast);
  stripes([&](int i) {
    cv::Mat stripe = work.rowRange(i * stripeRows, (i + 1) * stripeRows);
    const cv::Mat mask = grey.rowRange(i * stripeRows, (i + 1) * stripeRows);
    cv::Mat lab;
    cv::cvtColor(stripe, lab, cv::COLOR_BGR2Lab);
    std::vector<cv::Mat> channels;
    cv::split(lab, channels);
    for (int y = 0; y < lab.rows; ++y) {
      std::uint8_t* l = channels[0].ptr<std::uint8_t>(y);
      const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
      for (int x = 0; x < lab.cols; ++x) l[x] = m[x] == 0 ? core::kTextFilterInkValue : table[l[x]];
    }
    cv::merge(channels, lab);
    cv::cvtColor(lab, stripe, cv::COLOR_Lab2BGR);
  });
  cv::resize(work, picture, picture.size(), 0, 0, cv::INTER_LINEAR);
}

// The filter's settings in a 300 dpi colour snapshot with contrast 50 and filter 3.
core::TextFilterParams SnapshotFilter() {
  core::TextFilterParams filter;
  filter.scaleFactor = 2;
  filter.contrast = 50;
  filter.blurring = true;
  filter.filterMode = 3;
  filter.blockSize = 41;
  filter.brightnessBoost = 65;
  filter.offset = 12.0;
  return filter;
}

// Phase 3 up to the text filter: lightness, rotation, the cut to the page (or, as the service
// filters, the whole picture), the brightness correction.
cv::Mat LiteralCorrectedPage(const cv::Mat& full, bool cut = true) {
  // Lightness boost.
  cv::Mat hls;
  cv::cvtColor(full, hls, cv::COLOR_BGR2HLS);
  std::vector<cv::Mat> channels;
  cv::split(hls, channels);
  channels[1].convertTo(channels[1], CV_8U, 0.1 * (13 + 1));
  cv::merge(channels, hls);
  cv::Mat bright;
  cv::cvtColor(hls, bright, cv::COLOR_HLS2BGR);
  // Free rotation by the detected angle, then the cut to the rotated page.
  const cv::Point2f centre(bright.cols / 2.0F, bright.rows / 2.0F);
  const cv::Mat rotation = cv::getRotationMatrix2D(centre, -kAngle, 1.0);
  cv::Mat rotated;
  cv::warpAffine(bright, rotated, rotation, bright.size(), cv::INTER_LINEAR);
  std::vector<cv::Point2f> corners;
  const double scale = static_cast<double>(full.cols) / 687.0;
  for (const auto& p : TheScene().preview) corners.emplace_back(p * scale);
  cv::transform(corners, corners, rotation);
  cv::Rect box = cv::boundingRect(corners);
  box.x += 7;
  box.y += 7;
  box.width -= 14;
  box.height -= 14;
  box &= cv::Rect(0, 0, rotated.cols, rotated.rows);
  cv::Mat page = cut ? rotated(box).clone() : rotated;
  // Brightness correction through the imaging library, as the service does.
  OVGHandle correction = 0;
  OVGraphicBrightnessCorrectionCreate(&correction);
  OVGraphicBrightnessCorrectionInitCor(correction, page.cols, page.rows);
  OVGraphicBrightnessCorrectionInitMatrix2(correction, kModel, 0, 0, 0);
  OVGHandle image = 0;
  OVGraphicImageCreate(&image, page.cols, page.rows, static_cast<int>(page.step), 24, kOVGLayoutBGR,
                       page.data, "");
  OVGraphicBrightnessCorrectionSetSpreadFactor(correction, 0);
  OVGraphicBrightnessCorrectionImage2(correction, image, 13, 0, 0);
  OVGraphicBrightnessSpreadImage(correction, image, 255);
  OVGraphicImageFree(image);
  OVGraphicBrightnessCorrectionFree(correction);
  return page;
}

std::size_t LiteralPhase3(const cv::Mat& full) {
  const cv::Mat page = LiteralCorrectedPage(full);
  // Contrast and text filter.
  cv::Mat filtered = page.clone();
  LiteralTextFilter(filtered, SnapshotFilter());
  // 300 dpi and JPEG.
  const double k = static_cast<double>(kTable300.width) / full.cols;
  cv::Mat delivered;
  cv::resize(filtered, delivered, cv::Size(), k, k, cv::INTER_LINEAR);
  core::MemoryStream jpeg;
  core::EncodeJpeg({delivered.data, delivered.cols, delivered.rows, 3, delivered.step}, jpeg, 40);
  return jpeg.Size();
}

void LiteralChain(benchmark::State& state) {
  PrivateEnvironment();
  double phase2Ms = 0, phase3Ms = 0;
  benchmark::DoNotOptimize(LiteralPhase3(LiteralPhase2(TheScene().raw)));  // library start-up
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const cv::Mat full = LiteralPhase2(TheScene().raw);
    const auto middle = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(LiteralPhase3(full));
    phase2Ms += std::chrono::duration<double, std::milli>(middle - start).count();
    phase3Ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - middle)
                    .count();
  }
  state.counters["phase2_ms"] = benchmark::Counter(phase2Ms, benchmark::Counter::kAvgIterations);
  state.counters["phase3_ms"] = benchmark::Counter(phase3Ms, benchmark::Counter::kAvgIterations);
}

// The text filter alone, as phase 3 calls it (into a second picture) and as the literal chain
// runs it, on the same corrected picture, the whole one as phase 3 filters it or the page alone
// as the literal chain does: the filter is the largest step of phase 3.
void TextFilterAlone(benchmark::State& state, bool literal, bool page) {
  const cv::Mat picture = LiteralCorrectedPage(LiteralPhase2(TheScene().raw), page);
  cv::Mat target(picture.size(), picture.type());
  for (auto _ : state) {
    if (literal) {
      state.PauseTiming();
      picture.copyTo(target);
      state.ResumeTiming();
      LiteralTextFilter(target, SnapshotFilter());
    } else if (!core::TextFilter(picture, target, SnapshotFilter())) {
      state.SkipWithError("the text filter failed");
    }
    benchmark::DoNotOptimize(target.data);
  }
}

// The filter's tone step alone, on the work picture of the whole corrected picture (twice its
// size) with the colours of the ink mask left as they are: the step is a third of the filter.
void ToneAlone(benchmark::State& state) {
  const cv::Mat corrected = LiteralCorrectedPage(LiteralPhase2(TheScene().raw), false);
  cv::Mat work;
  cv::resize(corrected, work, cv::Size(corrected.cols * 2, corrected.rows * 2), 0, 0,
             cv::INTER_LINEAR);
  cv::Mat target(work.size(), work.type());
  core::TextFilterParams tone = SnapshotFilter();
  tone.scaleFactor = 1;
  tone.filterMode = 0;
  for (auto _ : state) {
    if (!core::TextFilter(work, target, tone)) state.SkipWithError("the text filter failed");
    benchmark::DoNotOptimize(target.data);
  }
}

// ---- Peak resident memory of the service during one snapshot ---------------------------

pid_t Spawn(const std::vector<std::string>& argv, const fs::path& out) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen(out.c_str(), "w", stdout);
    std::freopen((out.string() + ".err").c_str(), "w", stderr);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  return pid;
}

// Resident kilobytes that are the process's own (anonymous and file pages, not shared memory).
long OwnResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long anon = 0, file = 0;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) anon = std::atol(line.c_str() + 8);
    if (line.rfind("RssFile:", 0) == 0) file = std::atol(line.c_str() + 8);
  }
  return anon + file;
}

// With `barcodes` a client has asked for every kind of code first: the snapshot then keeps a
// grey copy of its picture for the reader and reads the codes before publishing.
void ServicePeakMemoryDuringSnapshot(benchmark::State& state, int dpi, bool barcodes) {
  char pattern[] = "/tmp/snapshot-memory-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  std::ofstream(dir / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\"><busconfig>"
         "<type>session</type><listen>unix:path="
      << (dir / "bus").string()
      << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
  const pid_t bus = Spawn(
      {"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile"},
      dir / "bus.out");
  const std::string address = "unix:path=" + (dir / "bus").string();
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ::setenv("VIDORA_BUS", "session", 1);
  ::setenv("VIDORA_ROOT", (dir / "root").c_str(), 1);
  ::setenv("VIDORA_SHM_PREFIX", ("snapshot_memory_" + std::to_string(::getpid()) + "_").c_str(), 1);
  fs::create_directories(dir / "root/var/lib/orvanta/VidoraService");
  std::ofstream(dir / "root/var/lib/orvanta/VidoraService/ServiceConfiguration.txt")
      << R"({"SleepInterval":"0"})";
  auto sim = [&](std::vector<std::string> args) {
    args.insert(args.begin(), (bin / "vidora-sim").string());
    const pid_t p = Spawn(args, dir / "sim.out");
    int status = 0;
    ::waitpid(p, &status, 0);
  };
  for (int i = 0; i < 50 && !fs::exists(dir / "bus"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  sim({"reset"});
  sim({"arm", "open"});
  sim({"scene", "add", "--generate", "grid", "--x", "0", "--y", "0", "--angle", "7", "--width",
       "176", "--height", "250"});
  const pid_t service = Spawn({(bin / "ov_vidora_service").string()}, dir / "service.out");

  long idleKb = 0;
  std::atomic<long> peakKb{0};
  long phasePeakKb[3] = {};
  long firstPeakKb = 0;  // the first snapshot's peak; peakKb covers both
  long afterKb = 0;      // resident between the two snapshots
  double seconds = 0;
  {
    service::VidoraClient client(service::BusChoice::kSession);
    client.SetCallTimeout(std::chrono::minutes(3));
    bool ready = false;
    for (int i = 0; i < 600 && !ready; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!client.ServiceRunning()) continue;
      client.Register(1);
      client.Play();
      std::vector<std::uint8_t> bytes;
      client.GetVidoraServiceStatus(&bytes);
      const auto status = core::UnpackStatus(bytes);
      ready = status && status->ConnectionStatus == 3 && status->DetectionFlag == 1;
    }
    if (!ready) {
      state.SkipWithError("the service did not find the page on the simulated camera");
    } else {
      if (barcodes) {
        std::int32_t result = 0;
        client.SetJsonCommand(R"({"cmd":"barcodeconfiguration"})", &result);
        if (result != 0) state.SkipWithError("the barcode configuration was refused");
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      idleKb = OwnResidentKb(service);
      std::atomic<bool> running{true};
      std::thread sampler([&] {
        while (running) {
          peakKb = std::max(peakKb.load(), OwnResidentKb(service));
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
      for (auto _ : state) {
        core::VidoraServiceCommand command = Command();
        command.Resolution = dpi;
        command.SharedMemCompressedBitmaps = 1;
        // Two snapshots: the second one also carries whatever the first left resident.
        for (int snapshot = 0; snapshot < 2; ++snapshot) {
          std::vector<std::uint8_t> result;
          const auto start = std::chrono::steady_clock::now();
          // Phase by phase, so that each phase's own peak shows.
          for (int phase = 2; phase <= 4; ++phase) {
            command.CaptureFullFrame = phase;
            client.SetVidoraServiceSnapshot(core::Pack(command), &result);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (snapshot == 0) phasePeakKb[phase - 2] = peakKb;
          }
          if (snapshot == 0) {
            seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            firstPeakKb = peakKb;
          }
          const auto r = core::UnpackResult(result);
          if (!r || r->ResultKind != 8) state.SkipWithError("the snapshot delivered no picture");
          client.ReleaseSnapshot();
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          if (snapshot == 0) afterKb = OwnResidentKb(service);
        }
      }
      running = false;
      sampler.join();
    }
  }
  ::kill(service, SIGTERM);
  ::waitpid(service, nullptr, 0);
  ::kill(bus, SIGTERM);
  ::waitpid(bus, nullptr, 0);
  fs::remove_all(dir);
  // Kibibytes from /proc to mebibytes (2^20 bytes).
  state.counters["idle_MiB"] = idleKb / 1024.0;
  state.counters["peak_MiB"] = peakKb / 1024.0;
  state.counters["first_peak_MiB"] = firstPeakKb / 1024.0;
  state.counters["between_MiB"] = afterKb / 1024.0;
  state.counters["phase1_MiB"] = phasePeakKb[0] / 1024.0;
  state.counters["phase2_MiB"] = phasePeakKb[1] / 1024.0;
  state.counters["snapshot_s"] = seconds;
}

}  // namespace

// Real time, and the CPU time of all the process's threads: on a machine shared with other work
// the second is the steadier comparison of the chains.
BENCHMARK_CAPTURE(ServicePhases, library_chain, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(ServicePhases, own_chain, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK(LiteralChain)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(TextFilterAlone, service_whole_picture, false, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(TextFilterAlone, service_page, false, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK_CAPTURE(TextFilterAlone, literal_page, true, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);
BENCHMARK(ToneAlone)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(8);
BENCHMARK_CAPTURE(ServicePeakMemoryDuringSnapshot, colour_300dpi, 300, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(ServicePeakMemoryDuringSnapshot, colour_400dpi, 400, false)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(ServicePeakMemoryDuringSnapshot, colour_300dpi_barcodes, 300, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(ServicePeakMemoryDuringSnapshot, colour_400dpi_barcodes, 400, true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
