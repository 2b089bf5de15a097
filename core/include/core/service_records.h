// The three records clients exchange with the service as byte arrays: command, status and
// snapshot result, with their packed little-endian layouts.
//
// Each record is a plain value type: copy it under the lock that guards the shared instance.
// Pack always yields exactly the record's length; Unpack accepts any length, copies at most the
// record's receive buffer and leaves what a short array does not reach 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

inline constexpr std::size_t kCommandRecordBytes = 136;
inline constexpr std::size_t kStatusRecordBytes = 268;
inline constexpr std::size_t kResultRecordBytes = 616;
// A received array is copied into a zeroed buffer of this size before it is decoded.
inline constexpr std::size_t kCommandReceiveBytes = 255;
inline constexpr std::size_t kStatusReceiveBytes = 512;
inline constexpr std::size_t kResultReceiveBytes = 768;

// -1 in every field means "not set".
struct VidoraServiceCommand {
  std::int32_t AutoCrop = -1;
  std::int32_t AutoCropPauseObjWidth = -1;
  std::int32_t AutoCropPauseObjHeight = -1;
  std::int32_t AutoCropPauseObjTolerance = -1;
  std::int32_t AutoCropSensibility = -1;
  std::int32_t AutoCropStartLineTop = -1;
  std::int32_t Brightness = -1;
  // In memory before CaptureFullFrame; on the wire after it (words 8 and 7).
  std::int32_t CapturePreview = -1;
  std::int32_t CaptureFullFrame = -1;
  std::int32_t Colormode = -1;
  std::int32_t Compression = -1;
  std::int32_t Contrast = -1;
  std::int32_t CropWithFullPageSize = -1;
  std::int32_t FastMode = -1;
  std::int32_t Filter = -1;
  std::int32_t LargePreviewFrames = -1;
  std::int32_t Laser = -1;
  std::int32_t Light = -1;
  std::int32_t PerformReset = -1;
  std::int32_t Play = -1;
  std::int32_t PlaySnapshotWav = -1;
  std::int32_t PowerFrequency = -1;
  std::int32_t Resolution = -1;
  std::int32_t Register = -1;
  std::int32_t UnRegister = -1;
  std::int32_t WhiteBalance = -1;
  std::int32_t MultiSelection = -1;
  std::int32_t SharedMemCompressedBitmaps = -1;
  std::int32_t rectManualSelectionLeft = -1;
  std::int32_t rectManualSelectionTop = -1;
  std::int32_t rectManualSelectionRight = -1;
  std::int32_t rectManualSelectionBottom = -1;
  // Set by SetField; never transmitted.
  bool changed = false;

  // Sets a field by its record name; false for an unknown name.
  bool SetField(std::string_view name, std::int32_t value);
  // The record names of all fields, in word order.
  static std::vector<std::string_view> FieldNames();
};

struct VidoraServiceStatus {
  std::int32_t Corner1X = -1;
  std::int32_t Corner1Y = -1;
  std::int32_t Corner2X = -1;
  std::int32_t Corner2Y = -1;
  std::int32_t Corner3X = -1;
  std::int32_t Corner3Y = -1;
  std::int32_t Corner4X = -1;
  std::int32_t Corner4Y = -1;
  std::int32_t ArmStatus = -1;
  std::int32_t ObjectAngle = -1;
  std::int32_t DetectedObjectCount = -1;
  std::int32_t DetectionState = -1;
  std::int32_t AutoCrop = -1;
  std::int32_t ValidFrame = -1;
  std::int32_t Corner1Valid = -1;
  std::int32_t Corner2Valid = -1;
  std::int32_t Corner3Valid = -1;
  std::int32_t Corner4Valid = -1;
  std::int32_t DetectionFlag = -1;
  std::int32_t SameObjectCounterLimit = -1;
  std::int32_t DetectionAux = 0;
  std::int32_t ValidCornerCount = -1;
  std::int32_t BadFrameCounter = -1;
  std::int32_t Brightness = -1;
  std::int32_t CamType = -1;
  std::int32_t ConnectionStatus = -1;
  std::int32_t Contrast = -1;
  std::int32_t Firmware = -1;
  std::int32_t FrameCounter = -1;
  std::int32_t LaserStatus = -1;
  std::int32_t LastConnectedFirmware = -1;
  std::int32_t LastConnectedSerialNumber = -1;
  std::int32_t LEDStatus = -1;
  std::int32_t ProductId = -1;
  std::int32_t SerialNumber = -1;
  std::int32_t LiveStream = -1;
  std::int32_t FastMode = -1;
  std::array<std::int32_t, 20> SnapshotValues{-1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                              -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  // At most 16 bytes travel; a 16-byte text fills its slot without a terminator.
  std::string SerialNumberString;
  std::string LastConnectedSerialNumberString;
  bool changed = false;

  // The record names of the numeric fields (SnapshotValues and the texts excluded), in word
  // order, with their word; and a field by name (null for an unknown name).
  struct NumericField {
    std::string_view name;
    int word;
    std::int32_t VidoraServiceStatus::*member;
  };
  static std::span<const NumericField> NumericFields();
  // The detection fields that the status history merge and the snapshot result copy.
  void CopyDetectionFrom(const VidoraServiceStatus& other);
};

struct VidoraSnapshotResult {
  struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Point&) const = default;
  };
  static constexpr std::size_t kPointCount = 120;  // 30 quadrilaterals of 4 corners

  std::int32_t Width = -1;
  std::int32_t Height = -1;
  std::int32_t ImageSize = -1;
  std::int32_t BitsPerChannel = -1;
  std::int32_t Channels = -1;
  std::int32_t FrameID = -1;
  std::int32_t FrameBuffer = -1;
  std::int32_t FrameAvailable = -1;
  std::int32_t FrameStatus = -1;
  std::int32_t Brightness = -1;
  std::int32_t BrightnessStatus = -1;
  std::int32_t ResultKind = -1;
  std::int32_t Corner1X = -1;
  std::int32_t Corner1Y = -1;
  std::int32_t Corner2X = -1;
  std::int32_t Corner2Y = -1;
  std::int32_t Corner3X = -1;
  std::int32_t Corner3Y = -1;
  std::int32_t Corner4X = -1;
  std::int32_t Corner4Y = -1;
  std::int32_t ObjectAngle = -1;
  std::int32_t DetectedObjectCount = -1;
  std::int32_t DetectionState = -1;
  std::int32_t AutoCrop = -1;
  std::int32_t ValidFrame = -1;
  std::int32_t Corner1Valid = -1;
  std::int32_t Corner2Valid = -1;
  std::int32_t Corner3Valid = -1;
  std::int32_t Corner4Valid = -1;
  std::int32_t DetectionFlag = -1;
  std::int32_t Reserved1 = -1;
  std::int32_t Reserved2 = 0;
  std::int32_t ValidCornerCount = -1;
  std::int32_t AuxValue = 0;
  // Packed as 16-bit values: only the low 16 bits of each coordinate travel.
  std::array<Point, kPointCount> Points{};
  bool changed = false;

  // The detection fields copied from a status record.
  void CopyDetectionFrom(const VidoraServiceStatus& status);
};

std::vector<std::uint8_t> Pack(const VidoraServiceCommand& record);
std::vector<std::uint8_t> Pack(const VidoraServiceStatus& record);
std::vector<std::uint8_t> Pack(const VidoraSnapshotResult& record);

// Nothing for an empty array; otherwise the decoded record (a short array leaves the fields it
// does not reach 0, bytes beyond the receive buffer are ignored).
std::optional<VidoraServiceCommand> UnpackCommand(std::span<const std::uint8_t> bytes);
std::optional<VidoraServiceStatus> UnpackStatus(std::span<const std::uint8_t> bytes);
std::optional<VidoraSnapshotResult> UnpackResult(std::span<const std::uint8_t> bytes);

// How many history entries the merge looks at (the newest ones).
inline constexpr std::size_t kStatusHistoryDepth = 20;

// Merges the status history into `status` for a preview result: keeps the newest entries; when
// more than one remains, every entry whose new-object result (DetectionState) is -1 or 1
// overwrites the detection fields, oldest first, so the newest such entry wins. Empties the
// history in any case. Caller holds the history's lock.
void MergeStatusHistory(VidoraServiceStatus& status, std::deque<VidoraServiceStatus>& history);

// The stored filter mode for a requested one under the forcing setting (-1: none).
std::int32_t ForcedFilter(std::int32_t forceSetting, std::int32_t requested, std::int32_t current);

}  // namespace core
