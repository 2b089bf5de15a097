// The three records: byte layouts, round trips, short and long arrays, the filter forcing table.
#include "core/service_records.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace core {
namespace {

// Reads the index-th 32-bit word in the host's byte order.
std::int32_t Word(const std::vector<std::uint8_t>& bytes, std::size_t index) {
  std::int32_t v = 0;
  std::memcpy(&v, bytes.data() + 4 * index, 4);  // the build machines are little-endian
  return v;
}

// Writes each value low byte first, whatever the host's byte order.
std::vector<std::uint8_t> Words(std::initializer_list<std::int32_t> values) {
  std::vector<std::uint8_t> out;
  for (std::int32_t v : values) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
  return out;
}

// Each field gets a distinct value; the test then finds it at its word.
TEST(ServiceRecords, CommandFieldsSitAtTheirWords) {
  struct Case {
    const char* name;
    int word;
  };
  // Each case is a field name and the word it must occupy. The value 1000+word identifies the
  // field, and every other word must keep the default −1.
  const Case cases[] = {
      {"AutoCrop", 0},
      {"AutoCropPauseObjWidth", 1},
      {"AutoCropStartLineTop", 5},
      {"Brightness", 6},
      {"CaptureFullFrame", 7},
      {"CapturePreview", 8},
      {"Colormode", 9},
      {"CropWithFullPageSize", 12},
      {"FastMode", 15},
      {"Filter", 16},
      {"PerformReset", 20},
      {"UnRegister", 26},
      {"WhiteBalance", 27},
      {"SharedMemCompressedBitmaps", 29},
      {"rectManualSelectionLeft", 30},
      {"rectManualSelectionBottom", 33},
  };
  for (const Case& c : cases) {
    VidoraServiceCommand command;
    // SetField returns whether the name was known and marks the record as changed.
    ASSERT_TRUE(command.SetField(c.name, 1000 + c.word)) << c.name;
    EXPECT_TRUE(command.changed);
    const auto bytes = Pack(command);
    ASSERT_EQ(bytes.size(), kCommandRecordBytes);
    // The loop checks 34 words, the whole command record.
    for (int w = 0; w < 34; ++w) {
      EXPECT_EQ(Word(bytes, w), w == c.word ? 1000 + c.word : -1) << c.name << " word " << w;
    }
  }
  VidoraServiceCommand command;
  // Names match exactly. "Colourmode" is not "Colormode", so nothing is set and changed stays
  // false.
  EXPECT_FALSE(command.SetField("Colourmode", 1));
  EXPECT_FALSE(command.changed);
}

TEST(ServiceRecords, CaptureWordsAreCrossedAgainstMemoryOrder) {
  VidoraServiceCommand command;
  // Distinct values 1 and 4 make a swap visible on either side. Packing puts CaptureFullFrame at
  // word 7 and CapturePreview at word 8.
  command.CapturePreview = 1;
  command.CaptureFullFrame = 4;
  const auto bytes = Pack(command);
  EXPECT_EQ(Word(bytes, 7), 4);
  EXPECT_EQ(Word(bytes, 8), 1);
  const auto back = UnpackCommand(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CapturePreview, 1);
  EXPECT_EQ(back->CaptureFullFrame, 4);
}

TEST(ServiceRecords, RoundTripsOfAllThreeRecords) {
  VidoraServiceCommand command;
  // Values step by 977 from −5 (−5, 972, 1949, …), so no two fields share a value.
  int value = -5;
  for (std::string_view name : VidoraServiceCommand::FieldNames()) {
    command.SetField(name, value);
    value += 977;
  }
  auto commandBack = UnpackCommand(Pack(command));
  ASSERT_TRUE(commandBack);
  EXPECT_EQ(Pack(*commandBack), Pack(command));
  EXPECT_EQ(commandBack->rectManualSelectionBottom, command.rectManualSelectionBottom);
  // A record produced by unpacking has changed clear, even though the packed record had it set.
  EXPECT_FALSE(commandBack->changed);

  VidoraServiceStatus status;
  for (const auto& field : VidoraServiceStatus::NumericFields()) {
    // Each numeric field gets 100000 × its word − 7, so the value gives away the word. ProductId
    // at word 33 holds 3,299,993.
    status.*field.member = 100000 * field.word - 7;
  }
  for (int i = 0; i < 20; ++i) status.SnapshotValues[i] = -i * 31;
  status.SerialNumberString = "OV_73X_1408_0089";  // 16 characters: no room for a terminator
  status.LastConnectedSerialNumberString = "OV_70X";
  const auto statusBytes = Pack(status);
  ASSERT_EQ(statusBytes.size(), kStatusRecordBytes);
  // Words 35 and 38 keep −1 even with every numeric field set.
  EXPECT_EQ(Word(statusBytes, 35), -1);
  EXPECT_EQ(Word(statusBytes, 38), -1);
  EXPECT_EQ(Word(statusBytes, 33), 3300000 - 7);  // ProductId
  // SnapshotValues fill words 39 to 58.
  EXPECT_EQ(Word(statusBytes, 58), -19 * 31);     // SnapshotValues[19]
  // The serial number fills the 16-byte slot at bytes 236 to 251 with no terminator. The second
  // slot starts at 252, and "OV_70X" is followed by a zero at byte 258.
  EXPECT_EQ(std::string(statusBytes.begin() + 236, statusBytes.begin() + 252), "OV_73X_1408_0089");
  EXPECT_EQ(statusBytes[252 + 6], 0);
  auto statusBack = UnpackStatus(statusBytes);
  ASSERT_TRUE(statusBack);
  EXPECT_EQ(Pack(*statusBack), statusBytes);
  EXPECT_EQ(statusBack->SerialNumberString, "OV_73X_1408_0089");
  EXPECT_EQ(statusBack->LastConnectedSerialNumberString, "OV_70X");

  VidoraSnapshotResult result;
  result.Width = 687;
  result.ResultKind = 0;
  result.Corner4Y = 900;
  result.ValidCornerCount = 4;
  result.AuxValue = 0;
  result.Points[0] = {-32768, 32767};
  // 70000 & 0xFFFF = 4464, and −70000 & 0xFFFF = 61072, which is −4464 as an int16.
  result.Points[119] = {70000, -70000};  // only the low 16 bits travel
  const auto resultBytes = Pack(result);
  ASSERT_EQ(resultBytes.size(), kResultRecordBytes);
  EXPECT_EQ(Word(resultBytes, 21), 687);
  EXPECT_EQ(Word(resultBytes, 7), 900);
  // The test sets neither reserved word, so both show their defaults.
  EXPECT_EQ(Word(resultBytes, 18), -1);  // Reserved1
  EXPECT_EQ(Word(resultBytes, 19), 0);   // Reserved2
  EXPECT_EQ(Word(resultBytes, 20), 4);
  auto resultBack = UnpackResult(resultBytes);
  ASSERT_TRUE(resultBack);
  EXPECT_EQ(resultBack->Points[0], (VidoraSnapshotResult::Point{-32768, 32767}));
  EXPECT_EQ(resultBack->Points[119],
            (VidoraSnapshotResult::Point{static_cast<std::int16_t>(70000 & 0xFFFF),
                                         static_cast<std::int16_t>(-70000 & 0xFFFF)}));
  EXPECT_EQ(resultBack->Width, 687);
  EXPECT_EQ(Pack(*resultBack), resultBytes);
}

TEST(ServiceRecords, ShortAndLongArraysStayInsideTheirBuffers) {
  // An 8-byte command sets the first two fields and leaves every other one 0, not -1.
  auto command = UnpackCommand(Words({1, 250}));
  ASSERT_TRUE(command);
  EXPECT_EQ(command->AutoCrop, 1);
  EXPECT_EQ(command->AutoCropPauseObjWidth, 250);
  EXPECT_EQ(command->AutoCropPauseObjHeight, 0);
  EXPECT_EQ(command->rectManualSelectionBottom, 0);

  // A cut-off word keeps the bytes that arrived.
  auto partial = UnpackCommand(std::vector<std::uint8_t>{7, 0, 0, 0, 0x34, 0x12});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->AutoCropPauseObjWidth, 0x1234);

  // All three unpack functions reject an empty array.
  EXPECT_FALSE(UnpackCommand({}));
  EXPECT_FALSE(UnpackStatus({}));
  EXPECT_FALSE(UnpackResult({}));

  // Longer than the receive buffer: the tail is ignored, nothing else changes.
  std::vector<std::uint8_t> huge(4096, 0xFF);
  auto bigCommand = UnpackCommand(huge);
  ASSERT_TRUE(bigCommand);
  EXPECT_EQ(bigCommand->Filter, -1);
  auto bigStatus = UnpackStatus(huge);
  ASSERT_TRUE(bigStatus);
  // Every byte is 0xFF, so the slot holds no zero and the string takes all 16 bytes.
  EXPECT_EQ(bigStatus->SerialNumberString, std::string(16, '\xFF'));
  auto bigResult = UnpackResult(huge);
  ASSERT_TRUE(bigResult);
  EXPECT_EQ(bigResult->Points[5], (VidoraSnapshotResult::Point{-1, -1}));

  // A status array that ends inside a text slot.
  std::vector<std::uint8_t> cut(240, 0);
  cut[236] = 'O';
  cut[237] = 'V';
  auto cutStatus = UnpackStatus(cut);
  ASSERT_TRUE(cutStatus);
  EXPECT_EQ(cutStatus->SerialNumberString, "OV");
  EXPECT_EQ(cutStatus->LastConnectedSerialNumberString, "");
}

TEST(ServiceRecords, InitialValues) {
  const auto command = Pack(VidoraServiceCommand{});
  // A new command has all 34 words at −1.
  for (int w = 0; w < 34; ++w) EXPECT_EQ(Word(command, w), -1) << w;
  const auto status = Pack(VidoraServiceStatus{});
  // A new status has 59 words at −1 except word 20, then 32 zero text bytes from 236 to 267.
  for (int w = 0; w < 59; ++w) EXPECT_EQ(Word(status, w), w == 20 ? 0 : -1) << w;
  for (std::size_t i = 236; i < 268; ++i) EXPECT_EQ(status[i], 0) << i;
  const auto result = Pack(VidoraSnapshotResult{});
  // A new result has 34 words at −1 except words 19 and 33. Then come 120 points of two 16-bit
  // values each, 480 zero bytes from 136 to 615.
  for (int w = 0; w < 34; ++w) EXPECT_EQ(Word(result, w), (w == 19 || w == 33) ? 0 : -1) << w;
  for (std::size_t i = 136; i < 616; ++i) EXPECT_EQ(result[i], 0) << i;
}

TEST(ServiceRecords, FilterForcingTable) {
  struct Case {
    int setting, requested, current, stored;
  };
  // Each row gives the setting, the requested filter, the current filter and the value
  // ForcedFilter must return. Rows that share a setting vary the request and the current value.
  const Case cases[] = {
      {-1, 3, 0, 3}, {0, 3, 1, 0}, {2, 0, 1, 2}, {3, 1, 1, 3},  {4, 2, 0, 1}, {4, 0, 3, 0},
      {5, 3, 0, 2},  {5, 0, 1, 0}, {6, 1, 0, 3}, {6, -1, 2, 0}, {7, 3, 2, 2}, {-2, 1, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ForcedFilter(c.setting, c.requested, c.current), c.stored)
        << "setting " << c.setting << " requested " << c.requested;
  }
}

TEST(ServiceRecords, StatusHistoryMergeTakesTheNewestObjectEvent) {
  // Brightness is given the same value as the corner fields, so a merge that copied it would show.
  auto entry = [](int state, int corner) {
    VidoraServiceStatus s;
    s.DetectionState = state;
    s.Corner1X = corner;
    s.ValidCornerCount = corner;
    s.Brightness = corner;  // not a detection field
    return s;
  };
  struct Case {
    std::vector<std::pair<int, int>> entries;  // (state, corner), oldest first
    int corner;                                // Corner1X after the merge
  };
  // An expected corner of 5 means the base status kept its own detection fields. In the third case
  // the states are 1, 0, −1, 0, so the newest object event is −1, at corner 33.
  const Case cases[] = {
      {{}, 5},                                      // nothing queued
      {{{1, 77}}, 5},                               // a single entry is not merged
      {{{1, 11}, {0, 22}, {-1, 33}, {0, 44}}, 33},  // newest -1 or 1 wins
      {{{0, 11}, {-2, 22}}, 5},                     // no object event
  };
  for (const Case& c : cases) {
    VidoraServiceStatus status = entry(0, 5);
    std::deque<VidoraServiceStatus> history;
    for (auto [state, corner] : c.entries) history.push_back(entry(state, corner));
    // The merge empties the history in every case.
    MergeStatusHistory(status, history);
    EXPECT_EQ(status.Corner1X, c.corner);
    EXPECT_EQ(status.ValidCornerCount, c.corner);
    EXPECT_EQ(status.Brightness, 5);
    EXPECT_TRUE(history.empty());
  }
  // Only the 20 newest count: an event in the 21st newest entry is dropped.
  VidoraServiceStatus status = entry(0, 5);
  // The oldest of the 21 entries carries state 1 and the 20 newer ones carry state 0, so the only
  // event falls outside the 20-entry window.
  std::deque<VidoraServiceStatus> history{entry(1, 99)};
  for (int i = 0; i < 20; ++i) history.push_back(entry(0, i));
  MergeStatusHistory(status, history);
  EXPECT_EQ(status.Corner1X, 5);
}

}  // namespace
}  // namespace core
