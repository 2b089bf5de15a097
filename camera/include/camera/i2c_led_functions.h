// The LED and flash board on the camera's I2C bus (address 0x50) of sixth-generation cameras.
#pragma once

#include <cstdint>
#include <string>

#include "camera/Device.h"

namespace camera::i2c_led {

inline constexpr std::uint8_t kBoardAddress = 0x50;
inline constexpr std::uint8_t kCmdFlashTrigger = 0x31;
inline constexpr std::uint8_t kCmdLight39 = 0x39;
inline constexpr std::uint8_t kCmdLight40 = 0x40;
inline constexpr int kStatusBlockSize = 64;
inline constexpr int kTemperatureBlockSize = 20;

// One use of the board. kind is the EEPROM camera type; 0 or less means no board.
struct LedBoard {
  std::int16_t kind = 0;
  std::uint16_t flashDuration = 1000;
  std::uint8_t standbyBrightness = 125;
};

// A board record with the registry overrides "FlashDuration" and
// "FlashStandbyBrightness" (decimal text, taken only when 0 to 255).
LedBoard MakeLedBoard(std::int16_t kind, std::uint8_t standbyBrightness);

// Command with value: two bytes, then 50 ms. Returns the write result.
int SendCommand(Device& device, std::uint8_t command, std::uint8_t value);

// One status value (16, 18, 19, 21, 81, 82 or 114) from a fresh 64-byte status block.
// Returns the value, or -1 with `error` set to the read result when the read failed
// (or the id is unknown).
int GetStatusValue(Device& device, int id, int& error);

// Raw temperatures from the 20-byte block; false when the read failed.
bool ReadTemperatures(Device& device, int& caseRaw, int& heatSinkRaw);
// (raw - 233) * 0.28470589132869945 + 26.8 in six significant digits.
std::string TemperatureText(int raw);

// The board operations. Without a board each does nothing and reports 0.
int SetLightBrightness(Device& device, LedBoard& board, std::uint8_t brightness);
int SetStandbyLight(Device& device, const LedBoard& board, bool on);
// 1 usable, 0 not, a negative code for a failed read, -1 without a board.
int FlashUsable(Device& device, const LedBoard& board);
// The write result of the trigger command.
int TriggerFlash(Device& device, const LedBoard& board);
int FlashSupport(Device& device, const LedBoard& board);
int ExternalPower(Device& device, const LedBoard& board);

}  // namespace camera::i2c_led
