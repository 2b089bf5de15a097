// Phase 3 on a corrected full image: the published picture and its result record, the steps'
// marks, records, events and timing slots, the contrast, sharpening, selection and adaptation
// options, and the pass-holder card.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include "RecordingBackend.h"
#include "capture/SecondaryFullFrameProcess.h"
#include "capture/secondary_steps.h"
#include "core/DriverContext.h"
#include "core/PublisherSet.h"
#include "platform/paths.h"
#include "platform/shared_memory.h"

namespace capture {
namespace {

// One entry per AddTimeStep call, so a test can look up a step's label by its number after a run.
struct Step {
  int number;
  std::string label;
  int milliseconds;
};

// Records the global time measurement's steps besides what the recording backend keeps.
class StepBackend : public testsupport::RecordingBackend {
 public:
  // Every access to steps_ goes through stepLock_, so adding a step never races with Steps() or
  // ClearSteps() taking its copy or emptying the list.
  void AddTimeStep(int number, std::string_view label, int milliseconds) override {
    std::lock_guard lock(stepLock_);
    steps_.push_back({number, std::string(label), milliseconds});
  }
  // Returns a copy taken under the lock, so the caller can iterate it after the lock is released
  // without holding up further AddTimeStep calls.
  std::vector<Step> Steps() {
    std::lock_guard lock(stepLock_);
    return steps_;
  }
  // Called before a run so that the steps read afterwards belong to that run only; steps are
  // otherwise kept across runs on the same backend.
  void ClearSteps() {
    std::lock_guard lock(stepLock_);
    steps_.clear();
  }

 private:
  std::mutex stepLock_;
  std::vector<Step> steps_;
};

// A page on a dark desk: white paper, a red patch, a dark-grey patch and black text bars.
cv::Mat Page(cv::Size size = {687, 916}) {
  // At the default 687 x 916 size the paper starts at (114, 114) and is 458 x 687, so it ends at x
  // 572 and y 801: the very corners the detection test below hands over.
  cv::Mat image(size, CV_8UC3, cv::Scalar(40, 50, 45));
  const cv::Rect paper(size.width / 6, size.height / 8, size.width * 2 / 3, size.height * 3 / 4);
  image(paper).setTo(cv::Scalar(225, 228, 230));
  // The red patch sits in the paper's right half: at the default size x 343, y 154, 152 x 137
  // pixels, large enough for the area checks of more than 1000 pixels below.
  image(cv::Rect(paper.x + paper.width / 2, paper.y + 40, paper.width / 3, paper.height / 5))
      .setTo(cv::Scalar(30, 30, 200));
  // A dark-grey patch left of the red one, at the default size (144, 154) and 114 x 85; it gives
  // the adaptation test a dark area on the paper.
  image(cv::Rect(paper.x + 30, paper.y + 40, paper.width / 4, paper.height / 8))
      .setTo(cv::Scalar(70, 70, 70));
  // Eight 6-pixel bars 20 rows apart from the paper's vertical middle; for a 690 x 916 page the
  // first spans rows 457 to 462 and columns 145 to 374, where the refused-options test measures a
  // text bar.
  for (int i = 0; i < 8; ++i) {
    image(cv::Rect(paper.x + 30, paper.y + paper.height / 2 + i * 20, paper.width / 2, 6))
        .setTo(cv::Scalar(20, 20, 20));
  }
  return image;
}

// Only colour mode and resolution are set; every other command field keeps its default, which the
// marks test relies on for AutoCrop showing as -1.
core::VidoraServiceCommand Command(int mode, int dpi) {
  core::VidoraServiceCommand command;
  command.Colormode = mode;
  command.Resolution = dpi;
  return command;
}

// Exact equality: size and type are compared first because absdiff needs matching arrays, and
// reshape(1) lets countNonZero, which takes one channel, see every channel's difference.
bool Same(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  return cv::countNonZero(diff.reshape(1)) == 0;
}

class SecondaryFullFrameProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place and creates the directory, so root_ takes the created
    // path and TearDown can remove it.
    char pattern[] = "/tmp/phase3-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    ::setenv("VIDORA_ROOT", root_.c_str(), 1);
    ::setenv("VIDORA_SHM_PREFIX", ("phase3_test_" + std::to_string(::getpid()) + "_").c_str(), 1);
    // The context is built on the step backend so that both the recorded lines and the time steps
    // of each run reach this test.
    backend_ = std::make_shared<StepBackend>();
    context_ = std::make_shared<core::DriverContext>(backend_);
    // Publishing goes through a publisher set built with the context's compression flag; the
    // publish test changes PublishCompressed per case to decide whether the compressed section
    // appears.
    context_->Publishers.Set(
        std::make_shared<core::PublisherSet>(context_->PublishCompressed, core::SectionEncoder()));
  }
  void TearDown() override {
    // The publisher set is dropped before the environment variables and the temporary root go
    // away, in the reverse order of SetUp.
    context_->Publishers.Set(nullptr);
    ::unsetenv("VIDORA_SHM_PREFIX");
    ::unsetenv("VIDORA_ROOT");
    std::filesystem::remove_all(root_);
  }

  // Runs phase 3 on a copy of `image` and reads the delivered picture back from its section.
  cv::Mat Run(const cv::Mat& image, const SecondaryFullFrameInputs& inputs) {
    // Phase 3 takes the picture by reference and may change or release it, so each run works on a
    // copy and the page stays the same for the next case.
    cv::Mat full = image.clone();
    // Clearing the result first keeps a previous run's result from passing for this one when this
    // run delivers nothing.
    context_->SnapshotResult.Set({});
    SecondaryFullFrameProcess(*context_, full, inputs, state_);
    const core::VidoraSnapshotResult result = context_->SnapshotResult.Get();
    // Any result kind other than 8 gives an empty Mat, which the callers assert against.
    if (result.ResultKind != 8) return {};
    auto section = platform::SharedMemorySection::Open(
        "Global\\vidora_FullImage", platform::SharedMemorySection::Mode::kReadOnly);
    if (!section) return {};
    // The section holds exactly the delivered picture; for a 904-wide colour picture the stride is
    // 2712 bytes and 2712 x 1272 gives the 3449664 bytes the marks test expects.
    EXPECT_EQ(section->Size(), static_cast<std::size_t>(result.ImageSize));
    const std::size_t stride = core::PaddedStride(result.Width, result.Channels);
    EXPECT_EQ(stride * result.Height, static_cast<std::size_t>(result.ImageSize));
    // Guards the read below: a header claiming more rows than the section holds returns empty
    // instead of reading past it.
    if (stride * result.Height > section->Size()) return {};
    // The Mat only borrows the section's memory at its padded stride; clone copies it out because
    // the section object is released when Run returns.
    return cv::Mat(result.Height, result.Width, CV_8UC(result.Channels), section->Data(), stride)
        .clone();
  }

  // Model 7750 unless a case asks for another; the other input fields keep their defaults.
  SecondaryFullFrameInputs Inputs(const core::VidoraServiceCommand& command, int model = 7750) {
    SecondaryFullFrameInputs inputs;
    inputs.command = command;
    inputs.model = model;
    return inputs;
  }

  void WriteDataFile(const std::string& name, const std::string& text) {
    ASSERT_TRUE(platform::EnsureDir(platform::ServiceDataDir()));
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the next run reads it.
    std::ofstream(platform::ServiceDataDir() / name) << text;
  }

  std::filesystem::path root_;
  std::shared_ptr<StepBackend> backend_;
  std::shared_ptr<core::DriverContext> context_;
  // Kept across the Run calls of one test, so what a snapshot gives back or keeps is seen by the
  // next one, as the rebuild test checks.
  SecondaryFullFrameState state_;
};

TEST_F(SecondaryFullFrameProcessTest, PublishesTheDeliveredPictureWithItsResult) {
  struct Case {
    int mode;
    int dpi;
    int model;
    cv::Size expected;
    bool compressed;
  };
  // Each case pairs a colour mode, resolution and model with the delivered size; the 7755 and 7756
  // cases give wider-than-high pictures, the 7750 ones higher-than-wide.
  const Case cases[] = {
      {1, 100, 7750, {904, 1272}, true},  {2, 200, 7750, {1800, 2544}, false},
      {3, 300, 7750, {2720, 3840}, true}, {1, 400, 7755, {7232, 5128}, false},
      {2, 100, 7756, {1800, 1280}, true},
  };
  const cv::Mat page = Page();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.dpi) + " " +
                 std::to_string(c.model));
    // The compressed section must appear exactly when this flag is set, as the check on the opened
    // section below requires.
    context_->PublishCompressed = c.compressed;
    const cv::Mat delivered = Run(page, Inputs(Command(c.mode, c.dpi), c.model));
    ASSERT_FALSE(delivered.empty());
    EXPECT_EQ(delivered.size(), c.expected);
    // Mode 1 delivers three channels; the other modes one, and the result record's channel count
    // must agree.
    EXPECT_EQ(delivered.channels(), c.mode == 1 ? 3 : 1);
    EXPECT_EQ(context_->SnapshotResult.Get().Channels, c.mode == 1 ? 3 : 1);
    if (c.mode == 3) {
      // In mode 3 every delivered value is either 0 or 255.
      EXPECT_EQ(cv::countNonZero((delivered != 0) & (delivered != 255)), 0);
    }
    // Paper stays light, the desk dark, in every mode.
    const cv::Mat centre = delivered(cv::Rect(delivered.cols / 5, delivered.rows * 3 / 10,
                                              delivered.cols / 20, delivered.rows / 40));
    EXPECT_GT(cv::mean(centre)[0], 150);
    if (c.mode != 3) {
      // The top-left 20 x 20 corner is desk; it is skipped in mode 3, whose values are only 0 or
      // 255.
      EXPECT_LT(cv::mean(delivered(cv::Rect(0, 0, 20, 20)))[0], 110);
    }

    auto compressed = platform::SharedMemorySection::Open(
        "Global\\vidora_CompressedImage", platform::SharedMemorySection::Mode::kReadOnly);
    ASSERT_EQ(compressed != nullptr, c.compressed);
    if (compressed) {
      const auto* bytes = static_cast<const std::uint8_t*>(compressed->Data());
      // The compressed section starts with a 4-byte little-endian length followed by the encoded
      // bytes, and it must be exactly that length plus 4.
      const std::uint32_t length = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24;
      ASSERT_EQ(length + 4, compressed->Size());
      // IMREAD_UNCHANGED keeps the encoded channel count, so only the decoded size is compared
      // with the case.
      const cv::Mat decoded = cv::imdecode(
          cv::Mat(1, static_cast<int>(length), CV_8UC1, const_cast<std::uint8_t*>(bytes + 4)),
          cv::IMREAD_UNCHANGED);
      EXPECT_EQ(decoded.size(), c.expected);
    }
    std::array<std::int32_t, 20> slots{};
    {
      // The status values are copied under StatusLock, so the checks below read one consistent
      // set.
      platform::MutexLocker lock(context_->StatusLock);
      slots = context_->ServiceStatus.SnapshotValues;
    }
    // Slots 7 to 9 are never negative after an accepted snapshot, and slot 10 stays 0; the
    // refused-options test shows slot 10 taking -2 or -3 instead.
    for (int slot : {7, 8, 9}) EXPECT_GE(slots[slot], 0) << slot;
    EXPECT_EQ(slots[10], 0);
  }
}

TEST_F(SecondaryFullFrameProcessTest, RefusedOptionsDeliverTheCorrectedPicture) {
  const cv::Mat page = Page({690, 916});
  // A 150 dpi colour request gives -2 in slot 10 and colour mode 5 gives -3; both still deliver
  // the corrected page at its own size in three channels.
  for (const auto& [mode, dpi, result] : {std::tuple{1, 150, -2}, std::tuple{5, 300, -3}}) {
    SCOPED_TRACE(result);
    const cv::Mat delivered = Run(page, Inputs(Command(mode, dpi)));
    ASSERT_EQ(delivered.size(), page.size());
    EXPECT_EQ(delivered.channels(), 3);
    platform::MutexLocker lock(context_->StatusLock);
    EXPECT_EQ(context_->ServiceStatus.SnapshotValues[10], result);
  }
  // An unscaled black-and-white picture 690 wide travels in rows padded to 692 bytes.
  backend_->Set("ResizeMethod", 9);
  const cv::Mat bw = Run(page, Inputs(Command(3, 100)));
  ASSERT_EQ(bw.size(), page.size());
  EXPECT_EQ(context_->SnapshotResult.Get().ImageSize, 692 * 916);
  // The paper becomes pure white (255) in black and white, while the text bar sampled inside the
  // first bar's rows stays below 30.
  EXPECT_EQ(cv::mean(bw(cv::Rect(300, 400, 40, 20)))[0], 255);
  EXPECT_LT(cv::mean(bw(cv::Rect(150, 459, 200, 3)))[0], 30);  // a text bar
}

TEST_F(SecondaryFullFrameProcessTest, StepsLeaveMarksRecordsEventsAndSlots) {
  struct Case {
    int filter;
    const char* record870;
  };
  // Filter 3 gives the text-and-graphics record 870, 1 and 2 the text one, and 0 or -1 the record
  // with no special filter.
  const Case cases[] = {{3, "FreezeFullFrame_Text+Grafik Filter + Contrast"},
                        {1, "FreezeFullFrame_Text Filter + Contrast"},
                        {2, "FreezeFullFrame_Text Filter + Contrast"},
                        {0, "FreezeFullFrame_No special Filter + Contrast"},
                        {-1, "FreezeFullFrame_No special Filter + Contrast"}};
  const cv::Mat page = Page();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // Lines and steps are cleared per case so the marks, events and steps below come from this
    // case's run only.
    backend_->ClearLines();
    backend_->ClearSteps();
    core::VidoraServiceCommand command = Command(1, 100);
    command.Filter = c.filter;
    command.Contrast = 40;
    ASSERT_FALSE(Run(page, Inputs(command)).empty());

    std::map<int, std::string> steps;
    // The map keeps one label per step number; a number reported twice keeps its last label.
    for (const Step& step : backend_->Steps()) steps[step.number] = step.label;
    // Each of these step numbers appears at least once in every run, whatever the filter.
    for (int number : {780, 800, 801, 810, 811, 812, 819, 829, 849}) {
      EXPECT_EQ(steps.count(number), 1u) << number;
    }
    EXPECT_EQ(steps[870], c.record870);
    // Step 1 carries the settings and the delivered size: 100 dpi, mode 1, 904 x 1272.
    EXPECT_EQ(steps[1], "DPI_100_Colormode_1_width_904_height_1272");

    const std::vector<std::string> marks = backend_->Marks();
    for (const char* label :
         {"10.03.01 FreezeFullFrame3_Init", "10.03.02 FreezeFullFrame3_FreeRotation",
          "10.03.03 FreezeFullFrame3_BrightnessCorrection",
          "10.03.04 FreezeFullFrame3_ContrastBoost", "10.03.05 FreezeFullFrame3_ProcessImage",
          "10.03.06 FreezeFullFrame3_CopyToSharedMemory"}) {
      const std::string start = std::string(label) + " start";
      const std::string end = std::string(label) + " end";
      const auto s = std::find(marks.begin(), marks.end(), start);
      // End marks are matched by prefix, since only their beginning is fixed, while start marks
      // must match whole; the start must come before the first matching end.
      const auto e = std::find_if(marks.begin(), marks.end(),
                                  [&](const std::string& m) { return m.rfind(end, 0) == 0; });
      EXPECT_TRUE(s != marks.end() && e != marks.end() && s < e) << label;
    }
    // The settings mark lists colour mode, resolution, contrast and AutoCrop, the last -1 because
    // Command leaves it unset.
    EXPECT_NE(std::find(marks.begin(), marks.end(),
                        "10.03.01 Colormode, Resolution, Contrast, AutoCrop;1;100;40;-1"),
              marks.end());
    EXPECT_NE(std::find(marks.begin(), marks.end(),
                        "10.03.06 Target width, height, imageSize;904;1272;3449664"),
              marks.end());

    std::vector<std::string> events;
    for (const std::string& event : backend_->Events()) {
      // Each event is cut to its first three and last two characters, such as "991;s", which keeps
      // the number and whether it starts or ends.
      events.push_back(event.substr(0, 3) + event.substr(event.size() - 2));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"991;s", "991;e", "992;s", "992;e", "993;s",
                                                "993;e", "994;s", "994;e"}));
  }
  // Without brightness correction its two inner records are missing.
  backend_->Set("DisableBrightnessCorrection", 1);
  backend_->ClearSteps();
  ASSERT_FALSE(Run(page, Inputs(Command(1, 100))).empty());
  std::map<int, std::string> steps;
  for (const Step& step : backend_->Steps()) steps[step.number] = step.label;
  EXPECT_EQ(steps.count(811), 0u);
  EXPECT_EQ(steps.count(812), 0u);
  EXPECT_EQ(steps.count(819), 1u);
}

TEST_F(SecondaryFullFrameProcessTest, ContrastBoostRunsOnlyForContrastOneToHundred) {
  const cv::Mat page = Page();
  const cv::Mat plain = Run(page, Inputs(Command(1, 100)));
  ASSERT_FALSE(plain.empty());
  struct Case {
    int contrast;
    int filter;
    bool changes;
  };
  // The boost changes the picture only for contrast 1 to 100 and a filter other than -1: contrast
  // 0 or 101, or filter -1 at contrast 50, leave it as the plain run.
  const Case cases[] = {{0, 3, false}, {101, 3, false}, {50, -1, false},
                        {50, 0, true}, {1, 3, true},    {100, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.contrast) + " filter " + std::to_string(c.filter));
    core::VidoraServiceCommand command = Command(1, 100);
    command.Contrast = c.contrast;
    command.Filter = c.filter;
    EXPECT_EQ(!Same(Run(page, Inputs(command)), plain), c.changes);
  }
}

// The gain map and the scratch are given back after each snapshot and made again by the next:
// a snapshot after another one must deliver the very same picture, and nothing full-size may
// stay behind in between.
TEST_F(SecondaryFullFrameProcessTest, NextSnapshotRebuildsWhatTheLastGaveBack) {
  const cv::Mat page = Page();
  core::VidoraServiceCommand command = Command(1, 300);
  command.Contrast = 50;
  command.Filter = 3;
  SecondaryFullFrameInputs inputs = Inputs(command);
  inputs.ledOn = true;
  const cv::Mat first = Run(page, inputs);
  ASSERT_FALSE(first.empty());
  // After a snapshot the scratch is empty and the brightness correction flag is off, so the next
  // run must build both again.
  EXPECT_TRUE(state_.scratch.empty());
  EXPECT_FALSE(state_.brightnessCorrection);
  const cv::Mat second = Run(page, inputs);
  // A rebuilt gain map and scratch give the identical picture, and so does a fresh state below.
  EXPECT_TRUE(Same(first, second));
  // A fresh state (a camera's first snapshot) gives it too.
  state_ = SecondaryFullFrameState();
  EXPECT_TRUE(Same(first, Run(page, inputs)));
}

// Counts the frees of the pictures made with it, so that a test sees when memory goes back.
class FreeCountingAllocator : public cv::MatAllocator {
 public:
  // Delegates to OpenCV's standard allocator and marks the data as this allocator's own, so its
  // release comes back to deallocate here.
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data, size_t* step,
                         cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    cv::UMatData* u = Std()->allocate(dims, sizes, type, data, step, flags, usage);
    if (u != nullptr) u->currAllocator = this;
    return u;
  }
  // The second allocate overload only passes through to the standard allocator.
  bool allocate(cv::UMatData* u, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override {
    return Std()->allocate(u, flags, usage);
  }
  // Counts the free, then hands the data back to the standard allocator, which releases it.
  void deallocate(cv::UMatData* u) const override {
    ++frees;
    u->currAllocator = Std();
    Std()->deallocate(u);
  }
  // mutable because the cv::MatAllocator methods are const.
  mutable int frees = 0;

 private:
  static const cv::MatAllocator* Std() { return cv::Mat::getStdAllocator(); }
};

TEST_F(SecondaryFullFrameProcessTest, AHandedOverFullImageIsFreedOnceUnreadAndChangesNothing) {
  // The page is preview-sized, so the detected corners below lie on its own paper edges at 114 and
  // 572 across, 114 and 801 down.
  const cv::Mat page = Page();  // preview-sized, so the corners below are its own pixels
  core::VidoraServiceStatus detected;
  // A detection with an angle is handed over, so rotation runs and the picture moves between the
  // full image and the scratch.
  detected.DetectionFlag = 1;
  detected.ObjectAngle = 2000;
  // Top-right, top-left, bottom-left, bottom-right of the paper.
  detected.Corner1X = 572, detected.Corner1Y = 114, detected.Corner2X = 114;
  detected.Corner2Y = 114, detected.Corner3X = 114, detected.Corner3Y = 801;
  detected.Corner4X = 572, detected.Corner4Y = 801;
  struct Case {
    int mode;
    int dpi;
    int contrast;
    bool autoCrop;
    bool selection;
    bool freed;  // before the delivered picture is made
  };
  // Rotation and filter each move the picture between the full image and the scratch, so the
  // processor gets the full image as its input, freed unless the delivered picture fits in it,
  // or as the buffer for its table-size picture, freed when too small for that (the grey mode
  // makes that picture elsewhere). 150 dpi is refused.
  const Case cases[] = {
      {1, 300, 50, true, false, true},  {1, 400, 0, true, false, true},
      {1, 100, 0, false, false, true},  {2, 400, 50, false, true, false},
      {3, 200, 0, true, false, true},   {3, 400, 50, false, false, true},
      {3, 100, 0, false, false, false}, {2, 150, 0, false, false, false}};
  // Each case first runs normally for a reference picture, then again with the image handed over
  // to count its frees.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ", " << c.dpi << " dpi, contrast "
                                      << c.contrast << (c.autoCrop ? ", auto-crop" : "")
                                      << (c.selection ? ", selection" : ""));
    core::VidoraServiceCommand command = Command(c.mode, c.dpi);
    command.Contrast = c.contrast;
    // AutoCrop is 1 when asked for and -1 otherwise.
    command.AutoCrop = c.autoCrop ? 1 : -1;
    if (c.selection) {
      command.rectManualSelectionLeft = 150;
      command.rectManualSelectionTop = 100;
      command.rectManualSelectionRight = 900;
      command.rectManualSelectionBottom = 700;
    }
    SecondaryFullFrameInputs inputs = Inputs(command);
    inputs.snapshotStatus = detected;
    // The reference run keeps the image, so its picture shows what the handed-over run must also
    // deliver.
    const cv::Mat borrowed = Run(page, inputs);
    ASSERT_FALSE(borrowed.empty());

    // counter is declared before full, so full is destroyed first and its last free still reaches
    // a living counter.
    FreeCountingAllocator counter;
    cv::Mat full;
    // The allocator is set before copyTo, so the copy's memory comes from counter and its free is
    // counted.
    full.allocator = &counter;
    page.copyTo(full);
    // Hands the full image over to the process, which may free it or give it back.
    inputs.releaseImage = true;
    int freesBeforeDelivery = -1;
    SnapshotBarcodeReader reader;
    reader.wanted = [] { return false; };
    // Records the free count at the moment the reader runs, which the case compares with its freed
    // flag.
    reader.read = [&](const cv::Mat&, const PictureBeforeProcessing&) {
      freesBeforeDelivery = counter.frees;
    };
    context_->SnapshotResult.Set({});
    SecondaryFullFrameProcess(*context_, full, inputs, state_, reader);
    // A result must have been set; the delivered picture is then read back from the section at its
    // padded stride.
    ASSERT_NE(context_->SnapshotResult.Get().ResultKind, 0);
    const auto section = platform::SharedMemorySection::Open(
        "Global\\vidora_FullImage", platform::SharedMemorySection::Mode::kReadOnly);
    ASSERT_TRUE(section);
    const cv::Mat handedOver(borrowed.size(), borrowed.type(), section->Data(),
                             core::PaddedStride(borrowed.cols, borrowed.channels()));
    // Handing the image over must not change the delivered picture.
    EXPECT_TRUE(Same(handedOver, borrowed));

    // Exactly one free or none by the time the reader runs, and no further free afterwards.
    EXPECT_EQ(freesBeforeDelivery, c.freed ? 1 : 0);
    // What was not freed is given back, for the next snapshot.
    EXPECT_EQ(counter.frees, c.freed ? 1 : 0);
    // A freed image leaves full empty; one that was kept comes back at the page's size.
    EXPECT_EQ(full.empty(), c.freed);
    if (!c.freed) {
      EXPECT_EQ(full.size(), page.size());
    }
  }
}

TEST_F(SecondaryFullFrameProcessTest, SelectionFromTheCommandRecord) {
  struct Case {
    std::array<int, 4> thousandths;
    std::optional<SelectionRect> expected;
  };
  // Thousandths are scaled to the 687 x 916 preview and truncated: 100 of 687 gives 68, 200 of 916
  // gives 183, 600 gives 412 and 700 gives 641.
  const Case cases[] = {
      {{100, 200, 600, 700}, SelectionRect{68, 183, 412, 641}},
      {{100, 200, -1, 700}, std::nullopt},
      {{-1, -1, -1, -1}, std::nullopt},
      {{0, 0, 1000, 1000}, SelectionRect{0, 0, 686, 915}},
      {{-5, -3, 999, 999}, SelectionRect{0, 0, 686, 915}},
  };
  for (const Case& c : cases) {
    core::VidoraServiceCommand command;
    command.rectManualSelectionLeft = c.thousandths[0];
    command.rectManualSelectionTop = c.thousandths[1];
    command.rectManualSelectionRight = c.thousandths[2];
    command.rectManualSelectionBottom = c.thousandths[3];
    EXPECT_EQ(CommandSelection(command), c.expected) << c.thousandths[2];
  }

  // At 100 dpi (904 x 1272) the preview rectangle (68, 183)-(412, 641) becomes 453 -> 456
  // wide and 636 -> 632 high; with one value missing the whole page is delivered.
  const cv::Mat page = Page();
  core::VidoraServiceCommand command = Command(2, 100);
  command.rectManualSelectionLeft = 100;
  command.rectManualSelectionTop = 200;
  command.rectManualSelectionRight = 600;
  command.rectManualSelectionBottom = 700;
  // At 100 dpi the selection delivers 456 x 632 instead of the whole 904 x 1272 page.
  EXPECT_EQ(Run(page, Inputs(command)).size(), cv::Size(456, 632));
  command.rectManualSelectionBottom = -1;
  EXPECT_EQ(Run(page, Inputs(command)).size(), cv::Size(904, 1272));
  // The pass-holder mode takes no selection.
  command.rectManualSelectionBottom = 700;
  SecondaryFullFrameInputs inputs = Inputs(command);
  inputs.passholder = true;
  // In pass-holder mode the same selection is ignored and the whole page is delivered.
  EXPECT_EQ(Run(page, inputs).size(), cv::Size(904, 1272));
}

TEST_F(SecondaryFullFrameProcessTest, BarcodeHookGetsThePictureBeforeAndWhereItsPointsLand) {
  // The red patch of the page, found by its colour, which the processing keeps.
  const auto redBox = [](const cv::Mat& bgr) {
    std::vector<cv::Mat> c;
    cv::split(bgr, c);
    cv::Mat red = (c[2] > 120) & (c[1] < c[2] / 2);
    return cv::boundingRect(red);
  };
  const cv::Mat page = Page();
  const cv::Rect patch = redBox(page);
  ASSERT_GT(patch.area(), 1000);
  struct Case {
    const char* name;
    int dpi;
    std::array<int, 4> selection;  // thousandths; -1: none
  };
  const Case cases[] = {
      {"whole page, enlarged", 300, {-1, -1, -1, -1}},
      {"a selection, cut and scaled", 200, {150, 100, 900, 700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::VidoraServiceCommand command = Command(1, c.dpi);
    command.rectManualSelectionLeft = c.selection[0];
    command.rectManualSelectionTop = c.selection[1];
    command.rectManualSelectionRight = c.selection[2];
    command.rectManualSelectionBottom = c.selection[3];
    const SecondaryFullFrameInputs inputs = Inputs(command);
    const cv::Mat plain = Run(page, inputs);

    cv::Mat seen, before;
    cv::Rect2d mapped;
    SnapshotBarcodeReader reader;
    int wantedCalls = 0;
    // Counts its calls and always answers yes, so a copy of the picture before processing is kept
    // for the reader.
    reader.wanted = [&] { return ++wantedCalls > 0; };
    reader.read = [&](const cv::Mat& delivered, const PictureBeforeProcessing& b) {
      seen = delivered.clone();
      before = b.grey.clone();
      // A failed assertion here only returns from the callback; the checks after the call still
      // run.
      ASSERT_TRUE(b.toDelivered);
      // toDelivered maps a point from the incoming picture into the delivered one, here the red
      // patch's two corners.
      const cv::Point2d tl = b.toDelivered(cv::Point2d(patch.tl()));
      const cv::Point2d br = b.toDelivered(cv::Point2d(patch.br()));
      mapped = cv::Rect2d(tl, br);
    };
    cv::Mat full = page.clone();
    context_->SnapshotResult.Set({});
    SecondaryFullFrameProcess(*context_, full, inputs, state_, reader);
    ASSERT_FALSE(seen.empty());
    EXPECT_GE(wantedCalls, 1);
    // The picture as it came, in grey; the delivered one as without the hook.
    cv::Mat grey;
    cv::cvtColor(page, grey, cv::COLOR_BGR2GRAY);
    // The grey picture before processing equals the incoming page converted to grey.
    EXPECT_TRUE(Same(before, grey));
    EXPECT_TRUE(Same(seen, plain)) << "the hook must not change the delivered picture";
    // The patch's corners land where the patch is in the delivered picture.
    const cv::Rect found = redBox(seen);
    ASSERT_GT(found.area(), 1000);
    // Each mapped corner lies within 3 pixels of the red area found in the delivered picture.
    EXPECT_NEAR(mapped.x, found.x, 3);
    EXPECT_NEAR(mapped.y, found.y, 3);
    EXPECT_NEAR(mapped.br().x, found.br().x, 3);
    EXPECT_NEAR(mapped.br().y, found.br().y, 3);
  }

  // Not wanted, or in pass-holder mode: no copy is kept.
  bool called = false;
  SnapshotBarcodeReader reader;
  // Not wanted: read is still called but gets no grey copy.
  reader.wanted = [] { return false; };
  reader.read = [&](const cv::Mat&, const PictureBeforeProcessing& b) {
    called = true;
    EXPECT_TRUE(b.grey.empty());
  };
  cv::Mat full = page.clone();
  SecondaryFullFrameProcess(*context_, full, Inputs(Command(1, 100)), state_, reader);
  EXPECT_TRUE(called) << "the reader still runs, to clear the last result";
  // With no wanted function set and pass-holder mode on, read is still called.
  reader.wanted = {};
  SecondaryFullFrameInputs passholder = Inputs(Command(1, 100));
  passholder.passholder = true;
  called = false;
  full = page.clone();
  SecondaryFullFrameProcess(*context_, full, passholder, state_, reader);
  EXPECT_TRUE(called);
}

TEST_F(SecondaryFullFrameProcessTest, SharpeningFollowsTheCameraAndTheSettings) {
  const cv::Mat page = Page();
  std::map<int, cv::Mat> plain;
  for (int model : {7750, 7751}) plain[model] = Run(page, Inputs(Command(1, 100), model));
  struct Case {
    const char* name;
    int model;
    int camType;
    std::int32_t serial;
    std::map<std::string, int> settings;
    bool sharpened;
  };
  // Sharpening runs for the LED board or, on model 7750, for serials above 15,400,000; not for
  // 7751, and not with FastProcessing or DisableCamRegister128 set.
  const Case cases[] = {
      {"LED board", 7750, 1, 0, {}, true},
      {"late serial", 7750, 0, 15'400'001, {}, true},
      {"early serial", 7750, 0, 15'400'000, {}, false},
      {"late serial of the S model", 7751, 0, 15'400'001, {}, false},
      {"fast processing", 7750, 1, 0, {{"FastProcessing", 1}}, false},
      {"switched off", 7750, 1, 0, {{"DisableCamRegister128", 1}}, false},
      {"strongest", 7750, 1, 0, {{"CamRegister128", 6}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three settings are written for every case, so one case's value cannot leak into the
    // next.
    for (const char* name : {"FastProcessing", "DisableCamRegister128", "CamRegister128"}) {
      backend_->Set(name, c.settings.count(name) != 0 ? c.settings.at(name) : 0);
    }
    SecondaryFullFrameInputs inputs = Inputs(Command(1, 100), c.model);
    inputs.camType = c.camType;
    inputs.numericSerial = c.serial;
    // The LED board changes the brightness correction too: compare with it switched off.
    backend_->Set("DisableBrightnessCorrection", 1);
    const cv::Mat delivered = Run(page, inputs);
    // camType 0 with serial 0 is a camera that does not sharpen, as the early serial case shows,
    // and gives the reference.
    inputs.camType = 0;
    inputs.numericSerial = 0;
    const cv::Mat unsharpened = Run(page, inputs);
    EXPECT_EQ(!Same(delivered, unsharpened), c.sharpened);
    backend_->Set("DisableBrightnessCorrection", 0);
  }
  for (int s = 0; s <= 6; ++s) {
    const SharpenWeights w = SharpenWeightsFor(s);
    // For each strength from 0 to 6, c - 4k is 1.
    EXPECT_NEAR(w.c - 4 * w.k, 1.0, 1e-9) << s;  // the kernel keeps flat areas as they are
  }
  // Strength 6 gives k 2 and so c 9; strength 9 gives the same c, while -3 gives c 5.
  EXPECT_EQ(SharpenWeightsFor(6).k, 2.0);
  EXPECT_EQ(SharpenWeightsFor(9).c, 9.0);
  EXPECT_EQ(SharpenWeightsFor(-3).c, 5.0);
}

TEST_F(SecondaryFullFrameProcessTest, AdaptationFileStretchesTheLightness) {
  // Grey: values whose Lab lightness lies below a go black, above 255 - a white, the rest
  // spread apart.
  cv::Mat ramp(1, 256, CV_8UC1);
  for (int v = 0; v < 256; ++v) ramp.at<std::uint8_t>(v) = static_cast<std::uint8_t>(v);
  cv::Mat stretched = ramp.clone();
  // With 40 the grey ramp's ends clip: value 20 becomes 0 and 240 becomes 255.
  ASSERT_TRUE(StretchLightness(stretched, 40));
  EXPECT_EQ(stretched.at<std::uint8_t>(20), 0);
  EXPECT_EQ(stretched.at<std::uint8_t>(240), 255);
  // The stretch never reverses the order of two grey values.
  for (int v = 1; v < 256; ++v) {
    EXPECT_GE(stretched.at<std::uint8_t>(v), stretched.at<std::uint8_t>(v - 1));
  }
  // Values below the middle get darker and values above it lighter.
  EXPECT_LT(stretched.at<std::uint8_t>(80), 80);
  EXPECT_GT(stretched.at<std::uint8_t>(180), 180);
  cv::Mat colour(1, 3, CV_8UC3);
  colour.at<cv::Vec3b>(0) = {20, 25, 30};
  colour.at<cv::Vec3b>(1) = {128, 128, 128};
  colour.at<cv::Vec3b>(2) = {235, 240, 238};
  ASSERT_TRUE(StretchLightness(colour, 40));
  // Lightness 0 and 255; the colour's hue stays in its last few values.
  cv::Mat lab;
  cv::cvtColor(colour, lab, cv::COLOR_BGR2Lab);
  EXPECT_LE(lab.at<cv::Vec3b>(0)[0], 2);
  EXPECT_GE(lab.at<cv::Vec3b>(2)[0], 253);
  // Grey 128 has Lab lightness 137, near the middle of the stretch: it stays a grey close by.
  const cv::Vec3b middle = colour.at<cv::Vec3b>(1);
  // Equal blue and red after the stretch keep the middle grey neutral.
  EXPECT_EQ(middle[0], middle[2]);
  EXPECT_NEAR(middle[1], 128, 8);
  // No range left: unchanged.
  cv::Mat kept = ramp.clone();
  // With 128 nothing lies between the two limits, so the call returns false and the picture stays
  // as it was.
  EXPECT_FALSE(StretchLightness(kept, 128));
  EXPECT_TRUE(Same(kept, ramp));

  const cv::Mat page = Page();
  const cv::Mat plain = Run(page, Inputs(Command(1, 100)));
  // A file whose single line holds two values changes nothing: the delivered picture equals the
  // plain run.
  WriteDataFile("adaption.txt", "1 2\n");  // two values: not an adaptation file
  EXPECT_TRUE(Same(Run(page, Inputs(Command(1, 100))), plain));
  // A file with 40 on its first line darkens the sampled dark areas by more than 5 while the paper
  // does not get darker.
  WriteDataFile("adaption.txt", "40\n5 0\n");
  const cv::Mat adapted = Run(page, Inputs(Command(1, 100)));
  cv::Mat plainGray;
  cv::Mat adaptedGray;
  cv::cvtColor(plain, plainGray, cv::COLOR_BGR2GRAY);
  cv::cvtColor(adapted, adaptedGray, cv::COLOR_BGR2GRAY);
  const cv::Rect paper(250, 400, 40, 20);
  EXPECT_GE(cv::mean(adaptedGray(paper))[0], cv::mean(plainGray(paper))[0]);
  for (const cv::Rect& dark : {cv::Rect(200, 240, 20, 20), cv::Rect(0, 0, 40, 40)}) {
    EXPECT_LT(cv::mean(adaptedGray(dark))[0], cv::mean(plainGray(dark))[0] - 5);
  }
}

TEST(PassholderCardTest, CutResizeSharpenAndTurn) {
  cv::Mat picture(1000, 800, CV_8UC3, cv::Scalar(90, 90, 90));
  const cv::Rect detected(300, 400, 200, 120);
  picture(detected).setTo(cv::Scalar(200, 200, 200));
  // The red pixel at (200, 300) lies exactly 100 pixels left of and above the detection, where the
  // cut starts.
  picture.at<cv::Vec3b>(detected.y - 100, detected.x - 100) = {0, 0,
                                                               255};  // marks the cut's top-left

  // Detected bounds plus 100 pixels, kept inside the picture.
  PassholderLayout layout;
  cv::Mat card = CutPassholderCard(picture, detected, layout);
  // 200 + 2 x 100 wide and 120 + 2 x 100 high, with the red pixel at the card's top-left.
  ASSERT_EQ(card.size(), cv::Size(400, 320));
  EXPECT_EQ(card.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255));
  // A detection lying wholly outside the picture gives an empty card.
  EXPECT_EQ(CutPassholderCard(picture, {-500, -500, 10, 10}, layout).size(), cv::Size());
  // Bounds plus 100 run from (600, 800) to (1000, 1200), clipped to the 800 x 1000 picture: 200 x
  // 200.
  EXPECT_EQ(CutPassholderCard(picture, {700, 900, 200, 200}, layout).size(), cv::Size(200, 200));

  // The card's size in thousandths of the picture, centred on the detection.
  layout.cardWidth = 500;
  layout.cardHeight = 100;
  EXPECT_EQ(CutPassholderCard(picture, detected, layout).size(), cv::Size(400, 100));
  layout = {};

  // Turns: where the marked top-left corner ends.
  struct Turn {
    int code;
    cv::Size size;
    cv::Point marker;
  };
  // Code 1 takes the top-left corner to the top-right, 2 to the bottom-right, 3 to the
  // bottom-left; 0 leaves it.
  const Turn turns[] = {{1, {320, 400}, {319, 0}},
                        {2, {400, 320}, {399, 319}},
                        {3, {320, 400}, {0, 399}},
                        {0, {400, 320}, {0, 0}}};
  for (const Turn& t : turns) {
    layout.turn = t.code;
    card = CutPassholderCard(picture, detected, layout);
    ASSERT_EQ(card.size(), t.size) << t.code;
    EXPECT_EQ(card.at<cv::Vec3b>(t.marker), cv::Vec3b(0, 0, 255)) << t.code;
  }
  layout = {};
  layout.targetWidth = 200;
  layout.targetHeight = 160;
  // A target size resizes the 400 x 320 card to exactly 200 x 160.
  EXPECT_EQ(CutPassholderCard(picture, detected, layout).size(), cv::Size(200, 160));

  // Unsharp masking steepens the card's edge; flat areas keep their values.
  layout = {};
  const cv::Mat plain = CutPassholderCard(picture, detected, layout);
  for (int mode : {1, 2, 3}) {
    layout.sharpenMode = mode;
    const cv::Mat sharp = CutPassholderCard(picture, detected, layout);
    // The card's centre (row 160, column 200) and the desk at row 300, column 30 are flat, so
    // sharpening keeps them.
    EXPECT_EQ(sharp.at<cv::Vec3b>(160, 200), plain.at<cv::Vec3b>(160, 200)) << mode;
    EXPECT_EQ(sharp.at<cv::Vec3b>(300, 30), plain.at<cv::Vec3b>(300, 30)) << mode;
    // Just outside the bright card the grey dips below the desk, just inside it rises.
    EXPECT_LT(sharp.at<cv::Vec3b>(160, 98)[0], 90) << mode;
    EXPECT_GT(sharp.at<cv::Vec3b>(160, 101)[0], 200) << mode;
  }
}

}  // namespace
}  // namespace capture
