// Model table and type groups of the 7750 family.
#include "camera/CameraTypes.h"

#include <array>

namespace camera {

namespace {

int InGroup(std::int32_t camType, std::initializer_list<std::int32_t> members) {
  if (camType == kCamTypeUnknown) return -1;
  for (std::int32_t m : members) {
    if (m == camType) return 1;
  }
  return 0;
}

struct ModelRow {
  char code;  // sixth character of the serial
  std::int32_t type;
  std::int32_t newerType;
};

constexpr std::array<ModelRow, 5> kModels{{
    {'X', 7750, 7756},
    {'S', 7751, 7751},
    {'G', 7752, 7758},
    {'R', 7753, 7755},
    {'M', 7754, 7757},
}};

// Decimal value of a run of digits; -1 when any character is not a digit.
int DecimalOf(std::string_view digits) {
  if (digits.empty()) return -1;
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

int IsLandscapeSensorModel(std::int32_t camType) {
  return InGroup(camType, {7755, 7756, 7757, 7758});
}
int IsBlurModel(std::int32_t camType) { return InGroup(camType, {7752, 7754, 7757, 7758}); }
int IsSModel(std::int32_t camType) { return InGroup(camType, {7751}); }

std::optional<std::int32_t> CameraTypeFromSerial(std::string_view serial, bool newerGeneration) {
  if (serial.substr(0, 5) == "OV_70") return 7750;
  if (serial.size() < 6) return std::nullopt;
  const std::string_view prefix = serial.substr(0, 5);
  if (prefix != "OV_71" && prefix != "OV_72" && prefix != "OV_73") return std::nullopt;
  for (const ModelRow& row : kModels) {
    if (serial[5] == row.code) return newerGeneration ? row.newerType : row.type;
  }
  return std::nullopt;
}

bool IsNewerGenerationSerial(std::string_view serial) {
  if (serial.size() < 11) return false;
  return DecimalOf(serial.substr(9, 2)) >= 70;
}

std::int32_t NumericSerial(std::string_view serial) {
  if (serial.size() < 9) return 0;
  const std::string_view tail = serial.substr(serial.size() - 9);
  const int high = DecimalOf(tail.substr(0, 4));
  const int low = DecimalOf(tail.substr(5, 4));
  // A malformed group reads as 0 rather than a garbage number.
  return (high < 0 ? 0 : high) * 10000 + (low < 0 ? 0 : low);
}

}  // namespace camera
