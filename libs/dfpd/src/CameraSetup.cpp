// Camera models, serial numbers and the gain register format of the simulated camera.
#include "dfpd/CameraSetup.h"

#include <algorithm>
#include <cctype>

namespace dfpd {

// Every newer-generation type listed in kModels except the one with letter S falls in this range.
bool IsLandscapeSensor(int cameraType) { return cameraType >= 7755 && cameraType <= 7758; }

namespace {

// Older and newer-generation types by the model letter of "OV_7nL".
struct ModelCode {
  // The model letter at serial position 5, with the camera type for older and for newer serials.
  char letter;
  int older;
  int newer;
};
// Letter S maps to the same type in both generations, so its serials never need their generation
// digits changed.
constexpr ModelCode kModels[] = {
    {'X', 7750, 7756}, {'S', 7751, 7751}, {'G', 7752, 7758}, {'R', 7753, 7755}, {'M', 7754, 7757},
};

// Reads positions 9 and 10 as a two-digit number; 70 or above counts as newer. The default serial
// has "08" there and so is older. Serials that are too short, or have non-digits there, also count
// as older.
bool NewerGeneration(const std::string& serial) {
  if (serial.size() < 11 || !std::isdigit(static_cast<unsigned char>(serial[9])) ||
      !std::isdigit(static_cast<unsigned char>(serial[10]))) {
    return false;
  }
  return (serial[9] - '0') * 10 + (serial[10] - '0') >= 70;
}

}  // namespace

// Matching is case-insensitive. For example, the default serial passes the "OV_7" check with '3'
// at position 4 and 'X' at position 5, giving type 7750. An unknown letter, or a position-4 digit
// outside 1 to 3, gives -1.
int CameraTypeFromSerial(const std::string& serialIn) {
  std::string serial = serialIn;
  for (char& c : serial) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (serial.rfind("OV_70", 0) == 0) return 7750;
  if (serial.size() < 6 || serial.compare(0, 4, "OV_7") != 0 || serial[4] < '1' ||
      serial[4] > '3') {
    return -1;
  }
  for (const ModelCode& m : kModels) {
    if (serial[5] == m.letter) return NewerGeneration(serial) ? m.newer : m.older;
  }
  return -1;
}

// Builds a serial that CameraTypeFromSerial maps back to cameraType. For example, 7756 with the
// default base gives "OV_73X_1475_0089". An unknown type gives an empty string.
std::string SerialForCameraType(int cameraType, const std::string& base) {
  const ModelCode* model = nullptr;
  bool newer = false;
  for (const ModelCode& m : kModels) {
    if (m.older == cameraType || m.newer == cameraType) {
      model = &m;
      newer = m.newer == cameraType && m.newer != m.older;
    }
  }
  if (model == nullptr) return {};
  std::string serial = base;
  // A base is kept only if it has 16 characters, the "OV_7" prefix and digits at positions 7 to
  // 10; otherwise the default serial is used.
  bool usable = serial.size() == 16 && serial.compare(0, 4, "OV_7") == 0 &&
                std::all_of(serial.begin() + 7, serial.begin() + 11,
                            [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  if (!usable) serial = "OV_73X_1408_0089";
  if (serial[4] < '1' || serial[4] > '3') serial[4] = '3';
  serial[5] = model->letter;
  // Rewrites only the generation digits, to "75" (at least 70) or "08", and only when the base has
  // the wrong generation.
  if (cameraType != 7751 && NewerGeneration(serial) != newer) {
    serial[9] = newer ? '7' : '0';
    serial[10] = newer ? '5' : '8';
  }
  return serial;
}

// The low 7 bits count 1/64 steps (0 counts as 1), bits 10 and 11 each double the factor, and bits
// 12 to 15 multiply it (0 counts as 1). For example, 0x2C20 gives 32/64 × 2 × 2 × 2 = 4.0.
double GainFactor(uint32_t gain) {
  double factor = std::max<uint32_t>(gain & 0x7Fu, 1u) / 64.0;
  if (gain & 0x400u) factor *= 2.0;
  if (gain & 0x800u) factor *= 2.0;
  factor *= std::max<uint32_t>((gain >> 12) & 0xFu, 1u);
  return factor;
}

}  // namespace dfpd
