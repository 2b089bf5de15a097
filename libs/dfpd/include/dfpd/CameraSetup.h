// The simulated camera's model, optics calibration and sensor settings for one frame.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

namespace dfpd {

constexpr int kFullWidth = 3664;
constexpr int kFullHeight = 2748;
constexpr int kWindowLeft = 112;
constexpr int kWindowTop = 8;
// Active area of the sensor; the readout window must lie inside it.
constexpr int kSensorWidth = 3888;
constexpr int kSensorHeight = 2764;

// Trapezoid corner offsets of a camera without calibration data.
constexpr std::array<int16_t, 8> kDefaultCorners{124, 56, -36, 56, 128, -64, -36, -64};

// Models 7755 to 7758 carry the sensor with its long side across the desk; the others turn it a
// quarter turn so that the long side runs along a portrait page.
bool IsLandscapeSensor(int cameraType);
// Camera type from a serial number the way the service derives it (model code in the first six
// characters, newer generation when characters 9 and 10 read 70 or more); -1 when unknown.
int CameraTypeFromSerial(const std::string& serial);
// A serial of the given type, keeping the digits of base where possible. Empty for an unknown
// type.
std::string SerialForCameraType(int cameraType, const std::string& base);

// Fixed per camera: which model, which lens, and how it is mounted.
struct CameraSetup {
  int type = 7750;                                   // 7750 to 7758
  int lensVersion = 3;                               // 1, 2 or 3
  std::array<int16_t, 8> corners = kDefaultCorners;  // points 1 to 4, x then y
  // Cut-off rectangle of the user-settings block (left, top, width, height, portrait coordinates);
  // decides the size of the corrected full image.
  cv::Rect cutOff{60, 80, 2628, 3504};

  bool operator==(const CameraSetup&) const = default;
};

// What the device registers and the light board say for one frame.
struct SensorSettings {
  uint32_t exposure = 1300;  // register 65024
  uint32_t gain = 0x1040;    // register 65333
  bool led = true;           // register 65442
  bool laser = false;        // register 65441
  bool lensShading = true;   // register 14208 = 0x8000
  int boardLevelA = 0;       // light board command 0x39
  int boardLevelB = 0;       // light board command 0x40
  bool flash = false;        // flash fired for this frame
  bool testPattern = false;  // register 12400 = 1
  // Test data red, green in red rows, blue, green in blue rows (registers 12402 to 12408, 12 bit).
  std::array<uint16_t, 4> testData{0, 0, 0, 0};
  cv::Rect window{kWindowLeft, kWindowTop, kFullWidth, kFullHeight};  // registers 65251 to 65254
  bool covered = false;  // arm closed: the head lies folded, the lens sees nothing
  uint64_t seed = 1;     // noise sequence
};

// Analogue and digital gain factor of a gain register value (fine gain in 1/64 in bits 0 to 6,
// a doubling stage each in bits 10 and 11, digital gain in bits 12 to 15).
double GainFactor(uint32_t gainRegister);

}  // namespace dfpd
