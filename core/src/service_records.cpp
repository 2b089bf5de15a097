// Packing and unpacking of the command, status and snapshot-result records.
#include "core/service_records.h"

#include <algorithm>
#include <cstring>

namespace core {

namespace {

// One wire word of a record: the field name used for lookups, its 32-bit word index and the member
// it maps to.
template <class Record>
struct Word {
  std::string_view name;
  int word;
  std::int32_t Record::*member;
};

using C = VidoraServiceCommand;
using S = VidoraServiceStatus;
using R = VidoraSnapshotResult;

// Word order on the wire. Words 13 and 14 are reserved.
constexpr Word<C> kCommandWords[] = {
    {"AutoCrop", 0, &C::AutoCrop},
    {"AutoCropPauseObjWidth", 1, &C::AutoCropPauseObjWidth},
    {"AutoCropPauseObjHeight", 2, &C::AutoCropPauseObjHeight},
    {"AutoCropPauseObjTolerance", 3, &C::AutoCropPauseObjTolerance},
    {"AutoCropSensibility", 4, &C::AutoCropSensibility},
    {"AutoCropStartLineTop", 5, &C::AutoCropStartLineTop},
    {"Brightness", 6, &C::Brightness},
    {"CaptureFullFrame", 7, &C::CaptureFullFrame},
    {"CapturePreview", 8, &C::CapturePreview},
    {"Colormode", 9, &C::Colormode},
    {"Compression", 10, &C::Compression},
    {"Contrast", 11, &C::Contrast},
    {"CropWithFullPageSize", 12, &C::CropWithFullPageSize},
    {"FastMode", 15, &C::FastMode},
    {"Filter", 16, &C::Filter},
    {"LargePreviewFrames", 17, &C::LargePreviewFrames},
    {"Laser", 18, &C::Laser},
    {"Light", 19, &C::Light},
    {"PerformReset", 20, &C::PerformReset},
    {"Play", 21, &C::Play},
    {"PlaySnapshotWav", 22, &C::PlaySnapshotWav},
    {"PowerFrequency", 23, &C::PowerFrequency},
    {"Resolution", 24, &C::Resolution},
    {"Register", 25, &C::Register},
    {"UnRegister", 26, &C::UnRegister},
    {"WhiteBalance", 27, &C::WhiteBalance},
    {"MultiSelection", 28, &C::MultiSelection},
    {"SharedMemCompressedBitmaps", 29, &C::SharedMemCompressedBitmaps},
    {"rectManualSelectionLeft", 30, &C::rectManualSelectionLeft},
    {"rectManualSelectionTop", 31, &C::rectManualSelectionTop},
    {"rectManualSelectionRight", 32, &C::rectManualSelectionRight},
    {"rectManualSelectionBottom", 33, &C::rectManualSelectionBottom},
};
// Reserved command words carry no field; Pack writes them as -1 and UnpackCommand does not read
// them.
constexpr int kCommandReserved[] = {13, 14};

// Words 35 and 38 are reserved; 39 to 58 hold SnapshotValues.
constexpr S::NumericField kStatusWords[] = {
    {"Corner1X", 0, &S::Corner1X},
    {"Corner1Y", 1, &S::Corner1Y},
    {"Corner2X", 2, &S::Corner2X},
    {"Corner2Y", 3, &S::Corner2Y},
    {"Corner3X", 4, &S::Corner3X},
    {"Corner3Y", 5, &S::Corner3Y},
    {"Corner4X", 6, &S::Corner4X},
    {"Corner4Y", 7, &S::Corner4Y},
    {"ArmStatus", 8, &S::ArmStatus},
    {"ObjectAngle", 9, &S::ObjectAngle},
    {"DetectedObjectCount", 10, &S::DetectedObjectCount},
    {"DetectionState", 11, &S::DetectionState},
    {"AutoCrop", 12, &S::AutoCrop},
    {"ValidFrame", 13, &S::ValidFrame},
    {"Corner1Valid", 14, &S::Corner1Valid},
    {"Corner2Valid", 15, &S::Corner2Valid},
    {"Corner3Valid", 16, &S::Corner3Valid},
    {"Corner4Valid", 17, &S::Corner4Valid},
    {"DetectionFlag", 18, &S::DetectionFlag},
    {"SameObjectCounterLimit", 19, &S::SameObjectCounterLimit},
    {"DetectionAux", 20, &S::DetectionAux},
    {"ValidCornerCount", 21, &S::ValidCornerCount},
    {"BadFrameCounter", 22, &S::BadFrameCounter},
    {"Brightness", 23, &S::Brightness},
    {"CamType", 24, &S::CamType},
    {"ConnectionStatus", 25, &S::ConnectionStatus},
    {"Contrast", 26, &S::Contrast},
    {"Firmware", 27, &S::Firmware},
    {"FrameCounter", 28, &S::FrameCounter},
    {"LaserStatus", 29, &S::LaserStatus},
    {"LastConnectedFirmware", 30, &S::LastConnectedFirmware},
    {"LastConnectedSerialNumber", 31, &S::LastConnectedSerialNumber},
    {"LEDStatus", 32, &S::LEDStatus},
    {"ProductId", 33, &S::ProductId},
    {"SerialNumber", 34, &S::SerialNumber},
    {"LiveStream", 36, &S::LiveStream},
    {"FastMode", 37, &S::FastMode},
};
// Status words 35 and 38 are reserved in the same way.
constexpr int kStatusReserved[] = {35, 38};
// First of the 20 SnapshotValues words; at 4 bytes each they end at byte (39 + 20) * 4 = 236,
// where the serial text begins.
constexpr int kSnapshotValuesWord = 39;
// Two 16-byte text slots follow the words: the serial number at 236 and the last connected serial
// number at 252, which together end the record at 268.
constexpr std::size_t kSerialTextOffset = 236;
constexpr std::size_t kLastSerialTextOffset = 252;
constexpr std::size_t kTextSlot = 16;

constexpr Word<R> kResultWords[] = {
    {"Corner1X", 0, &R::Corner1X},
    {"Corner1Y", 1, &R::Corner1Y},
    {"Corner2X", 2, &R::Corner2X},
    {"Corner2Y", 3, &R::Corner2Y},
    {"Corner3X", 4, &R::Corner3X},
    {"Corner3Y", 5, &R::Corner3Y},
    {"Corner4X", 6, &R::Corner4X},
    {"Corner4Y", 7, &R::Corner4Y},
    {"ObjectAngle", 8, &R::ObjectAngle},
    {"DetectedObjectCount", 9, &R::DetectedObjectCount},
    {"DetectionState", 10, &R::DetectionState},
    {"AutoCrop", 11, &R::AutoCrop},
    {"ValidFrame", 12, &R::ValidFrame},
    {"Corner1Valid", 13, &R::Corner1Valid},
    {"Corner2Valid", 14, &R::Corner2Valid},
    {"Corner3Valid", 15, &R::Corner3Valid},
    {"Corner4Valid", 16, &R::Corner4Valid},
    {"DetectionFlag", 17, &R::DetectionFlag},
    {"Reserved1", 18, &R::Reserved1},
    {"Reserved2", 19, &R::Reserved2},
    {"ValidCornerCount", 20, &R::ValidCornerCount},
    {"Width", 21, &R::Width},
    {"Height", 22, &R::Height},
    {"ImageSize", 23, &R::ImageSize},
    {"BitsPerChannel", 24, &R::BitsPerChannel},
    {"Channels", 25, &R::Channels},
    {"FrameID", 26, &R::FrameID},
    {"FrameBuffer", 27, &R::FrameBuffer},
    {"FrameAvailable", 28, &R::FrameAvailable},
    {"FrameStatus", 29, &R::FrameStatus},
    {"Brightness", 30, &R::Brightness},
    {"BrightnessStatus", 31, &R::BrightnessStatus},
    {"ResultKind", 32, &R::ResultKind},
    {"AuxValue", 33, &R::AuxValue},
};
// Result words 0 to 33 take 34 * 4 = 136 bytes; the points follow, each as two 16-bit values in
// four bytes.
constexpr std::size_t kPointsOffset = 136;

// Every word of each layout is named exactly once and the named words end where the next
// block (snapshot values, points) or the record ends.
template <class Table, std::size_t N>
constexpr bool CoversWords(const Table (&table)[N], std::span<const int> reserved, int words) {
  // Counts how often the table and the reserved list name each word below `words`; zero means a
  // gap and two means a clash, and either one fails the build through the asserts below.
  for (int w = 0; w < words; ++w) {
    int uses = 0;
    for (const auto& entry : table) uses += entry.word == w ? 1 : 0;
    for (int r : reserved) uses += r == w ? 1 : 0;
    if (uses != 1) return false;
  }
  // Entries at or beyond `words` escape the count above, so they are rejected here; for the status
  // layout this keeps named fields out of the SnapshotValues words.
  for (const auto& entry : table) {
    if (entry.word < 0 || entry.word >= words) return false;
  }
  return true;
}
// The command table plus its reserved words must match the record's word count exactly: 32 named
// and 2 reserved make 34 words.
static_assert(std::size(kCommandWords) + std::size(kCommandReserved) == kCommandRecordBytes / 4);
static_assert(CoversWords(kCommandWords, kCommandReserved, kCommandRecordBytes / 4));
// The status check stops at word 39 because the words after it belong to SnapshotValues and the
// text slots, which the next three asserts place.
static_assert(CoversWords(kStatusWords, kStatusReserved, kSnapshotValuesWord));
static_assert((kSnapshotValuesWord + 20) * 4 == kSerialTextOffset);
static_assert(kSerialTextOffset + kTextSlot == kLastSerialTextOffset);
static_assert(kLastSerialTextOffset + kTextSlot == kStatusRecordBytes);
// Result words have no reserved list, so every word from 0 to 33 must be named.
static_assert(CoversWords(kResultWords, std::span<const int>{}, kPointsOffset / 4));
static_assert(kPointsOffset + VidoraSnapshotResult::kPointCount * 4 == kResultRecordBytes);
// Receive buffers are at least as large as the records, so unpacking reads every field from inside
// the buffer even when fewer bytes arrived.
static_assert(kCommandReceiveBytes >= kCommandRecordBytes &&
              kStatusReceiveBytes >= kStatusRecordBytes &&
              kResultReceiveBytes >= kResultRecordBytes);

// Little-endian store into the vector; the layout asserts above keep every table word's four bytes
// inside the record.
void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
  out[at + 2] = static_cast<std::uint8_t>(v >> 16);
  out[at + 3] = static_cast<std::uint8_t>(v >> 24);
}

// Stores only the low 16 bits, so a coordinate outside -32768..32767 comes back changed through
// Get16; for example, 40000 reads back as -25536.
void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The unsigned assembly avoids shifting into the sign bit, and the final cast restores negative
// values, so bytes FF FF FF FF give -1.
std::int32_t Get32(const std::vector<std::uint8_t>& in, std::size_t at) {
  const std::uint32_t v =
      static_cast<std::uint32_t>(in[at]) | static_cast<std::uint32_t>(in[at + 1]) << 8 |
      static_cast<std::uint32_t>(in[at + 2]) << 16 | static_cast<std::uint32_t>(in[at + 3]) << 24;
  return static_cast<std::int32_t>(v);
}

// Reads 16 bits and sign-extends them: bytes FF FF give -1, and 00 80 give -32768.
std::int32_t Get16(const std::vector<std::uint8_t>& in, std::size_t at) {
  const auto v = static_cast<std::uint16_t>(in[at] | in[at + 1] << 8);
  return static_cast<std::int16_t>(v);
}

// Copies at most 16 bytes and adds no terminator; a shorter text ends in the zeros the freshly
// packed record starts with, while a text of 16 bytes or more fills the slot with no zero.
void PutText(std::vector<std::uint8_t>& out, std::size_t at, const std::string& text) {
  std::memcpy(out.data() + at, text.data(), std::min(text.size(), kTextSlot));
}

// Reads up to the first zero byte or to the slot's end, so a full 16-byte slot without a zero
// still yields a 16-character string.
std::string GetText(const std::vector<std::uint8_t>& in, std::size_t at) {
  const auto* begin = reinterpret_cast<const char*>(in.data() + at);
  const auto* end = std::find(begin, begin + kTextSlot, '\0');
  return std::string(begin, end);
}

// The array in a zeroed buffer of the record's receive size: never read past either end.
std::optional<std::vector<std::uint8_t>> ReceiveBuffer(std::span<const std::uint8_t> bytes,
                                                       std::size_t size) {
  // Empty input yields no record; shorter input is zero-filled up to the receive size, and longer
  // input is cut at it.
  if (bytes.empty()) return std::nullopt;
  std::vector<std::uint8_t> buffer(size, 0);
  std::memcpy(buffer.data(), bytes.data(), std::min(bytes.size(), size));
  return buffer;
}

}  // namespace

// Searches the wire table by exact name; a match stores the value and sets changed, while an
// unknown name returns false and leaves the record, changed included, as it was.
bool VidoraServiceCommand::SetField(std::string_view name, std::int32_t value) {
  for (const auto& entry : kCommandWords) {
    if (entry.name == name) {
      this->*entry.member = value;
      changed = true;
      return true;
    }
  }
  return false;
}

// Names come in wire order, without the reserved words.
std::vector<std::string_view> VidoraServiceCommand::FieldNames() {
  std::vector<std::string_view> names;
  for (const auto& entry : kCommandWords) names.push_back(entry.name);
  return names;
}

// Hands out the packing table itself, so callers see the same names and members that Pack and
// UnpackStatus use.
std::span<const VidoraServiceStatus::NumericField> VidoraServiceStatus::NumericFields() {
  return kStatusWords;
}

// Copies only the detection fields (corners, angle, count, state, validity flags); the camera,
// connection, counter, snapshot and text fields keep their own values.
void VidoraServiceStatus::CopyDetectionFrom(const VidoraServiceStatus& o) {
  Corner1X = o.Corner1X;
  Corner1Y = o.Corner1Y;
  Corner2X = o.Corner2X;
  Corner2Y = o.Corner2Y;
  Corner3X = o.Corner3X;
  Corner3Y = o.Corner3Y;
  Corner4X = o.Corner4X;
  Corner4Y = o.Corner4Y;
  ObjectAngle = o.ObjectAngle;
  DetectedObjectCount = o.DetectedObjectCount;
  DetectionState = o.DetectionState;
  AutoCrop = o.AutoCrop;
  ValidFrame = o.ValidFrame;
  Corner1Valid = o.Corner1Valid;
  Corner2Valid = o.Corner2Valid;
  Corner3Valid = o.Corner3Valid;
  Corner4Valid = o.Corner4Valid;
  DetectionFlag = o.DetectionFlag;
  ValidCornerCount = o.ValidCornerCount;
}

// Takes the same detection fields from a status into a snapshot result; the result's frame and
// image fields are left untouched.
void VidoraSnapshotResult::CopyDetectionFrom(const VidoraServiceStatus& s) {
  Corner1X = s.Corner1X;
  Corner1Y = s.Corner1Y;
  Corner2X = s.Corner2X;
  Corner2Y = s.Corner2Y;
  Corner3X = s.Corner3X;
  Corner3Y = s.Corner3Y;
  Corner4X = s.Corner4X;
  Corner4Y = s.Corner4Y;
  ObjectAngle = s.ObjectAngle;
  DetectedObjectCount = s.DetectedObjectCount;
  DetectionState = s.DetectionState;
  AutoCrop = s.AutoCrop;
  ValidFrame = s.ValidFrame;
  Corner1Valid = s.Corner1Valid;
  Corner2Valid = s.Corner2Valid;
  Corner3Valid = s.Corner3Valid;
  Corner4Valid = s.Corner4Valid;
  DetectionFlag = s.DetectionFlag;
  ValidCornerCount = s.ValidCornerCount;
}

std::vector<std::uint8_t> Pack(const VidoraServiceCommand& record) {
  std::vector<std::uint8_t> out(kCommandRecordBytes, 0);
  for (const auto& entry : kCommandWords) Put32(out, 4 * entry.word, record.*entry.member);
  // Reserved words go out as -1, with all four bytes set to FF.
  for (int word : kCommandReserved) Put32(out, 4 * word, -1);
  return out;
}

std::vector<std::uint8_t> Pack(const VidoraServiceStatus& record) {
  std::vector<std::uint8_t> out(kStatusRecordBytes, 0);
  for (const auto& entry : kStatusWords) Put32(out, 4 * entry.word, record.*entry.member);
  for (int word : kStatusReserved) Put32(out, 4 * word, -1);
  // SnapshotValues fill consecutive words from word 39 onward, in index order.
  for (std::size_t i = 0; i < record.SnapshotValues.size(); ++i) {
    Put32(out, 4 * (kSnapshotValuesWord + i), record.SnapshotValues[i]);
  }
  PutText(out, kSerialTextOffset, record.SerialNumberString);
  PutText(out, kLastSerialTextOffset, record.LastConnectedSerialNumberString);
  return out;
}

std::vector<std::uint8_t> Pack(const VidoraSnapshotResult& record) {
  std::vector<std::uint8_t> out(kResultRecordBytes, 0);
  for (const auto& entry : kResultWords) Put32(out, 4 * entry.word, record.*entry.member);
  // Point i takes the four bytes at 136 + 4 * i: x in the first two and y in the last two.
  for (std::size_t i = 0; i < record.Points.size(); ++i) {
    Put16(out, kPointsOffset + 4 * i, record.Points[i].x);
    Put16(out, kPointsOffset + 4 * i + 2, record.Points[i].y);
  }
  return out;
}

// Yields nullopt only for empty input; fields past the bytes received read as 0, and reserved
// words are skipped.
std::optional<VidoraServiceCommand> UnpackCommand(std::span<const std::uint8_t> bytes) {
  auto buffer = ReceiveBuffer(bytes, kCommandReceiveBytes);
  if (!buffer) return std::nullopt;
  VidoraServiceCommand record;
  for (const auto& entry : kCommandWords) record.*entry.member = Get32(*buffer, 4 * entry.word);
  return record;
}

std::optional<VidoraServiceStatus> UnpackStatus(std::span<const std::uint8_t> bytes) {
  auto buffer = ReceiveBuffer(bytes, kStatusReceiveBytes);
  if (!buffer) return std::nullopt;
  VidoraServiceStatus record;
  for (const auto& entry : kStatusWords) record.*entry.member = Get32(*buffer, 4 * entry.word);
  for (std::size_t i = 0; i < record.SnapshotValues.size(); ++i) {
    record.SnapshotValues[i] = Get32(*buffer, 4 * (kSnapshotValuesWord + i));
  }
  record.SerialNumberString = GetText(*buffer, kSerialTextOffset);
  record.LastConnectedSerialNumberString = GetText(*buffer, kLastSerialTextOffset);
  return record;
}

std::optional<VidoraSnapshotResult> UnpackResult(std::span<const std::uint8_t> bytes) {
  auto buffer = ReceiveBuffer(bytes, kResultReceiveBytes);
  if (!buffer) return std::nullopt;
  VidoraSnapshotResult record;
  for (const auto& entry : kResultWords) record.*entry.member = Get32(*buffer, 4 * entry.word);
  for (std::size_t i = 0; i < record.Points.size(); ++i) {
    record.Points[i].x = Get16(*buffer, kPointsOffset + 4 * i);
    record.Points[i].y = Get16(*buffer, kPointsOffset + 4 * i + 2);
  }
  return record;
}

// Drops the oldest entries down to kStatusHistoryDepth. If at least two remain, it copies the
// detection fields of each entry whose DetectionState is -1 or 1, in order, so the newest such
// entry wins. The history is emptied in every case; with one entry or none, status keeps its own
// detection fields.
void MergeStatusHistory(VidoraServiceStatus& status, std::deque<VidoraServiceStatus>& history) {
  while (history.size() > kStatusHistoryDepth) history.pop_front();
  if (history.size() > 1) {
    for (const VidoraServiceStatus& entry : history) {
      if (entry.DetectionState == -1 || entry.DetectionState == 1) status.CopyDetectionFrom(entry);
    }
  }
  history.clear();
}

// -1 passes the request through, 0 to 3 force that value, 4 to 6 give 1 to 3 for a positive
// request and 0 otherwise, and any other setting keeps the current value. For example,
// ForcedFilter(5, 2, 1) gives 2, ForcedFilter(5, 0, 1) gives 0 and ForcedFilter(9, 2, 1) gives 1.
std::int32_t ForcedFilter(std::int32_t forceSetting, std::int32_t requested, std::int32_t current) {
  switch (forceSetting) {
    case -1:
      return requested;
    case 0:
    case 1:
    case 2:
    case 3:
      return forceSetting;
    case 4:
      return requested > 0 ? 1 : 0;
    case 5:
      return requested > 0 ? 2 : 0;
    case 6:
      return requested > 0 ? 3 : 0;
    default:
      return current;
  }
}

}  // namespace core
