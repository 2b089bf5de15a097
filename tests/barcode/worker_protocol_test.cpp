// The worker's messages: what is written is read back, and a damaged answer is refused rather
// than read past its end.
#include "barcode/worker_protocol.h"

#include <cstring>

#include <gtest/gtest.h>

namespace barcode {
namespace {

WorkerAnswer TwoCodes() {
  WorkerAnswer answer;
  answer.status = 2;
  answer.readableTypes = 0x7fff;
  answer.pass = 3;
  answer.more = 1;
  answer.codes.push_back({10, 20, 110, 120, 32768, 90.0F, "QR text", {0x51, 0x52}});
  answer.codes.push_back({-5, 0, 300, 40, 8, 0.0F, std::string("nul\0inside", 10), {}});
  return answer;
}

TEST(WorkerProtocolTest, AnAnswerIsReadBackAsWritten) {
  const WorkerAnswer answer = TwoCodes();
  EXPECT_EQ(ParseAnswer(EncodeAnswer(answer)), answer);
  WorkerAnswer failed;
  failed.status = kStatusNoLibrary;
  EXPECT_EQ(ParseAnswer(EncodeAnswer(failed)), failed);
}

TEST(WorkerProtocolTest, DamagedAnswersAreRefused) {
  const std::vector<std::uint8_t> good = EncodeAnswer(TwoCodes());
  // Cut anywhere: never a complete answer.
  for (std::size_t size = 0; size < good.size(); ++size) {
    EXPECT_FALSE(ParseAnswer(std::span(good.data(), size))) << "cut at " << size;
  }
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  EXPECT_FALSE(ParseAnswer(longer)) << "trailing byte";

  auto patched = [&](std::size_t offset, std::uint32_t value) {
    std::vector<std::uint8_t> bytes = good;
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    return bytes;
  };
  EXPECT_FALSE(ParseAnswer(patched(0, 0x12345678))) << "magic";
  EXPECT_FALSE(ParseAnswer(patched(4, 3))) << "status disagrees with the count";
  EXPECT_FALSE(ParseAnswer(patched(20, 3))) << "count disagrees with the status";
  EXPECT_FALSE(ParseAnswer(patched(4, static_cast<std::uint32_t>(-2)))) << "failure with codes";
  EXPECT_FALSE(ParseAnswer(patched(12, kMaxPasses))) << "no such pass";
  EXPECT_FALSE(ParseAnswer(patched(12, static_cast<std::uint32_t>(-1)))) << "negative pass";
  EXPECT_FALSE(ParseAnswer(patched(16, 2))) << "more is a flag";
  // The first code's text length (after magic, status, types, pass, more, count and six code
  // fields).
  EXPECT_FALSE(ParseAnswer(patched(24 + 24, 0xffffffffu))) << "text length past the end";
  EXPECT_FALSE(ParseAnswer(patched(20, kMaxCodes + 1))) << "too many codes";
}

TEST(WorkerProtocolTest, RequestHeaderAnnouncesThePixels) {
  WorkerRequest request;
  EXPECT_EQ(ParseRequestHeader(EncodeRequestHeader(640, 480, 8, 5), request), 640u * 480u);
  EXPECT_EQ(request.types, 8);
  EXPECT_EQ(request.firstPass, 5);
  for (const int pass : {-1, kMaxPasses}) {
    EXPECT_FALSE(ParseRequestHeader(EncodeRequestHeader(10, 10, 0, pass), request)) << pass;
  }
  for (const auto& [w, h] : {std::pair{0, 10}, {10, -1}, {65536, 65536}}) {
    EXPECT_FALSE(ParseRequestHeader(EncodeRequestHeader(w, h, 0), request)) << w << "x" << h;
  }
  std::vector<std::uint8_t> header = EncodeRequestHeader(10, 10, 0);
  header.push_back(0);
  EXPECT_FALSE(ParseRequestHeader(header, request));
}

TEST(WorkerProtocolTest, TheSameCodeIsOneOfSameTypeAndTextWithOverlappingBoxes) {
  const WorkerCode code{100, 100, 200, 160, 8, 0.0F, "A", {}};
  struct Case {
    WorkerCode other;
    bool same;
  };
  const Case cases[] = {
      {{110, 105, 190, 150, 8, 90.0F, "A", {1}}, true},  // found again, a little shifted
      {{0, 0, 1000, 1000, 8, 0.0F, "A", {}}, true},      // a larger box around it
      {{105, 162, 200, 165, 8, 0.0F, "A", {}}, true},    // read on a line at the bars' end
      {{100, 100, 200, 160, 8, 0.0F, "B", {}}, false},   // another text
      {{100, 100, 200, 160, 16, 0.0F, "A", {}}, false},  // another type
      {{300, 100, 400, 160, 8, 0.0F, "A", {}}, false},   // the same text printed twice
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameCode(code, c.other), c.same) << c.other.left << "," << c.other.text;
    EXPECT_EQ(SameCode(c.other, code), c.same);
  }
}

}  // namespace
}  // namespace barcode
