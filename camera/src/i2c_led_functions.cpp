// LED and flash board protocol.
#include "camera/i2c_led_functions.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/debug.h"
#include "platform/registry.h"

namespace camera::i2c_led {

namespace {

void Wait50() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Reads a per-user registry string and accepts it only if the entire text is a decimal integer
// from 0 to 255. Missing, empty, partly numeric or out-of-range text gives nullopt, so callers
// keep their defaults.
std::optional<int> RegistryByte(std::string_view valueName) {
  auto text = platform::RegistryGetString(
      platform::RegistryPath{platform::Hive::kCurrentUser, "",
                             "Software\\Orvanta\\vidora6\\vidora_service"},
      valueName);
  if (!text || text->empty()) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  if (value < 0 || value > 255) return std::nullopt;
  return value;
}

// Maps a status id to its byte offset in the status block. Any id not listed gives -1.
int StatusOffset(int id) {
  switch (id) {
    case 16:
      return 5;
    case 18:
      return 6;
    case 19:
      return 7;
    case 21:
      return 8;
    case 81:
      return 9;
    case 82:
      return 14;
    case 114:
      return 15;
    default:
      return -1;
  }
}

// A failed read as a negative code scaled by the caller's factor.
int FailureCode(int error, int factor) { return -std::abs(error) * factor; }

}  // namespace

// Valid registry values override the default flash duration and the standby brightness that was
// passed in.
LedBoard MakeLedBoard(std::int16_t kind, std::uint8_t standbyBrightness) {
  LedBoard board;
  board.kind = kind;
  board.standbyBrightness = standbyBrightness;
  if (auto duration = RegistryByte("FlashDuration")) {
    board.flashDuration = static_cast<std::uint16_t>(*duration);
  }
  if (auto standby = RegistryByte("FlashStandbyBrightness")) {
    board.standbyBrightness = static_cast<std::uint8_t>(*standby);
  }
  return board;
}

// Each command is a two-byte write followed by a 50 ms pause. The pause happens whether or not the
// write succeeded.
int SendCommand(Device& device, std::uint8_t command, std::uint8_t value) {
  const std::uint8_t bytes[2] = {command, value};
  const int result = device.WriteI2C(kBoardAddress, bytes, 2);
  Wait50();
  return result;
}

// Reads the whole status block for every single value. A read failure returns -1 and leaves the
// device error in error. An unknown id returns -1 with error set to -1, so callers must check
// error to tell a failure from data.
int GetStatusValue(Device& device, int id, int& error) {
  std::uint8_t block[kStatusBlockSize] = {};
  error = device.ReadI2C(kBoardAddress, block, kStatusBlockSize);
  if (error != 0) {
    platform::DebugOutput("i2c_led_functions get_reg_byte_value_from_buffer error " +
                          std::to_string(error));
    return -1;
  }
  const int offset = StatusOffset(id);
  if (offset < 0) {
    error = -1;
    return -1;
  }
  return block[offset];
}

bool ReadTemperatures(Device& device, int& caseRaw, int& heatSinkRaw) {
  std::uint8_t block[kTemperatureBlockSize] = {};
  if (device.ReadI2C(kBoardAddress, block, kTemperatureBlockSize) != 0) return false;
  // Each temperature is a big-endian 16-bit value: bytes 10 and 11 hold the case, bytes 12 and 13
  // the heat sink.
  caseRaw = (block[10] << 8) | block[11];
  heatSinkRaw = (block[12] << 8) | block[13];
  return true;
}

// Linear mapping: raw 233 reads as 26.8, and each raw step adds about 0.285, so raw 268 reads
// about 36.8.
std::string TemperatureText(int raw) {
  std::ostringstream out;
  out << (raw - 233) * 0.28470589132869945 + 26.8;
  return out.str();
}

// A board of kind 0 or below is skipped. Otherwise the brightness is stored and each light command
// is sent twice, about 100 ms apart counting SendCommand's own pause. Send results are ignored, so
// the return value is always 0.
int SetLightBrightness(Device& device, LedBoard& board, std::uint8_t brightness) {
  if (board.kind <= 0) return 0;
  board.standbyBrightness = brightness;
  for (std::uint8_t command : {kCmdLight39, kCmdLight40}) {
    for (int i = 0; i < 2; ++i) {
      SendCommand(device, command, brightness);
      Wait50();
    }
  }
  return 0;
}

// Switching on sends command 39 and then 40; switching off uses the reverse order, 40 then 39.
int SetStandbyLight(Device& device, const LedBoard& board, bool on) {
  if (board.kind <= 0) return 0;
  if (on) {
    SendCommand(device, kCmdLight39, board.standbyBrightness);
    Wait50();
    SendCommand(device, kCmdLight40, board.standbyBrightness);
    Wait50();
  } else {
    SendCommand(device, kCmdLight40, 0);
    Wait50();
    SendCommand(device, kCmdLight39, 0);
    Wait50();
  }
  return 0;
}

// Reads ids 16, 18, 19 and 81 in that order, each with a fresh block read. The first failure
// returns its error as a negative number times 2, 4, 8 or 16, which shows which read failed: error
// 3 on the third read gives -24. The flash counts as usable only when ids 16 and 81 both read 1.
int FlashUsable(Device& device, const LedBoard& board) {
  if (board.kind <= 0) return -1;
  int error = 0;
  const int v16 = GetStatusValue(device, 16, error);
  if (error != 0) return FailureCode(error, 2);
  GetStatusValue(device, 18, error);
  if (error != 0) return FailureCode(error, 4);
  GetStatusValue(device, 19, error);
  if (error != 0) return FailureCode(error, 8);
  const int v81 = GetStatusValue(device, 81, error);
  if (error != 0) return FailureCode(error, 16);
  return (v16 == 1 && v81 == 1) ? 1 : 0;
}

// The trigger is a single write with no following pause, and its result is returned.
int TriggerFlash(Device& device, const LedBoard& board) {
  if (board.kind <= 0) return 0;
  const std::uint8_t bytes[2] = {kCmdFlashTrigger, 0x3E};
  return device.WriteI2C(kBoardAddress, bytes, 2);
}

namespace {

// Returns 1 or 0 for those raw values and -1 for any other value. A read failure gives a negative
// code scaled by factor. With no board the result is 0, the same as "off".
int OnOffStatus(Device& device, const LedBoard& board, int id, int factor) {
  if (board.kind <= 0) return 0;
  int error = 0;
  const int value = GetStatusValue(device, id, error);
  if (error != 0) return FailureCode(error, factor);
  if (value == 1) return 1;
  if (value == 0) return 0;
  return -1;
}

}  // namespace

int FlashSupport(Device& device, const LedBoard& board) {
  return OnOffStatus(device, board, 81, 16);
}

int ExternalPower(Device& device, const LedBoard& board) {
  return OnOffStatus(device, board, 114, 32);
}

}  // namespace camera::i2c_led
