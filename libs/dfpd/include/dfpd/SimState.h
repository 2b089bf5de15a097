// The simulated camera's state file: what is plugged in, its identity blocks, the LED board,
// injected faults and the desk scene. vidora-sim and tests write it; the device re-reads it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dfpd/CameraSetup.h"
#include "dfpd/SimScene.h"

namespace dfpd {

// Faults the device produces on demand.
struct SimFaults {
  bool previewError6 = false;  // every preview grab fails with DF_ERR_TRANSFER (6)
  bool initFails = false;      // DFDeviceInit fails with initResult
  int initResult = 8;          // DF_ERR_INIT_FAILED unless set otherwise
  bool getImageFails = false;  // full-frame grabs fail with DF_ERR_IO
  bool i2cFails = false;       // I2C transfers fail with DF_ERR_IO
  int slowMs = 0;              // extra delay of every image grab

  bool operator==(const SimFaults&) const = default;
};

// The user-settings block: cut-off rectangle (portrait sensor coordinates).
struct SimUserSettings {
  uint16_t left = 60, top = 80, width = 2628, height = 3504;
  bool operator==(const SimUserSettings&) const = default;
};

// The 30-byte custom-settings block.
struct SimCustomSettings {
  uint8_t dataVersion = 1;
  int16_t lensVersion = 3;
  std::array<int16_t, 8> corners = kDefaultCorners;
  int16_t cameraType = 0;  // EEPROM camera type; 1 or more: LED and flash board present
  int8_t primeLight = 0;
  double spare = 0.0;
  bool operator==(const SimCustomSettings&) const = default;
};

// The LED board's status values (status block positions 5 to 9, 14, 15) and raw temperatures.
struct SimBoard {
  uint8_t value16 = 1;  // flash ready
  uint8_t value18 = 0;
  uint8_t value19 = 0;
  uint8_t value21 = 0;
  uint8_t value81 = 1;  // flash supported
  uint8_t value82 = 0;
  uint8_t value114 = 1;        // external power present
  uint16_t caseRaw = 233;      // 26.8 degrees
  uint16_t heatSinkRaw = 250;  // about 31.6 degrees
  bool operator==(const SimBoard&) const = default;
};

struct SimState {
  bool plugged = true;
  uint32_t plugCount = 0;  // raised by every plug-in, so a quick re-plug is still noticed
  bool armClosed = false;
  std::string serial = "OV_73X_1408_0089";
  uint32_t deviceType = 0xF1020101u;
  std::array<int, 4> firmware{1, 5, 0, 0};
  SimUserSettings user;
  SimCustomSettings custom;
  SimBoard board;
  SimFaults faults;
  Scene scene = DefaultScene();

  bool operator==(const SimState&) const = default;
};

// <run dir>/dfpd-sim.json: written by vidora-sim and tests.
std::filesystem::path SimStatePath();
// <run dir>/dfpd-sim-device.json: what the device last did (registers, lights, indicator),
// written by the process that drives the device.
std::filesystem::path SimDevicePath();

nlohmann::json ToJson(const SimState& state);
// Members missing from j keep their defaults.
bool FromJson(const nlohmann::json& j, SimState* state, std::string* error);

// A missing file gives the default state and true; an unreadable or malformed one false.
bool LoadSimState(const std::filesystem::path& path, SimState* state, std::string* error);
// Writes a temporary file and renames it over path, so a reader never sees half a file.
bool SaveSimState(const std::filesystem::path& path, const SimState& state, std::string* error);
bool WriteJsonAtomically(const std::filesystem::path& path, const nlohmann::json& j,
                         std::string* error);

// The camera as the optics see it: type from the serial, lens and corners from the custom
// settings (data version 1 and lens version 2 or more, else lens 1 with the default corners),
// cut-off rectangle from the user settings.
CameraSetup SetupFromState(const SimState& state);

// Block contents as the device hands them out.
std::vector<uint8_t> SerialNumberBlock(const SimState& state);    // the text, no terminator
std::vector<uint8_t> UserSettingsBlock(const SimState& state);    // 16 bytes, little-endian
std::vector<uint8_t> CustomSettingsBlock(const SimState& state);  // 30 bytes, little-endian

}  // namespace dfpd
