// The JSON information provider: composite replies built from the driver, the camera and the
// settings store, named by an information key.
#include "json/json_information_provider.h"

#include <memory>
#include <vector>

#include "json/JsonParameterSet.h"
#include "json/service_configuration.h"

namespace config {

namespace {

// Serializes a finished set into a reply. The serializer's result is passed on unchanged, and a
// negative result leaves the text empty instead of returning whatever partial text was written.
JsonInformation Reply(const JsonParameterSet& set) {
  JsonInformation information;
  std::string text;
  const std::int32_t result = set.Serialize(text);
  information.result = result;
  information.text = result < 0 ? std::string() : std::move(text);
  return information;
}

// Builds the reply from three sources read in turn: camera fields (default-constructed when the
// driver is down), three settings with their own defaults, and the thread heartbeats, which are
// read even without the driver.
JsonInformation LastConnectionInformation(JsonDriverAccess& driver) {
  CameraInformation camera;
  if (driver.DriverUp()) camera = driver.ReadCameraInformation();
  // The stored setting "AlternativeWhiteBalance" is reported under the reply name
  // "AutoWhiteBalanceMethod". Only NewBrightness falls back to 1 when it is unset or unparsable;
  // the other two fall back to 0.
  const std::int32_t whiteBalance = GetSettingInt("AlternativeWhiteBalance", 0);
  const std::int32_t newBrightness = GetSettingInt("NewBrightness", 1);
  const std::int32_t fastProcessing = GetSettingInt("FastProcessing", 0);
  const ThreadHeartbeats beats = driver.ReadHeartbeats();

  JsonParameterSet set{std::string()};
  set.SetString("Key", "LastConnectionInformation");
  set.SetInt("LastConnectedSerialNumber", camera.lastConnectedSerialNumber);
  set.SetInt("LastConnectedFirmware", camera.lastConnectedFirmware);
  set.SetString("LastConnectedSerialNumberString", camera.lastConnectedSerialNumberString);
  set.SetInt("ArmStatus", camera.armStatus);
  set.SetInt("CamStatus", camera.camStatus);
  set.SetInt("LaserStatus", camera.laserStatus);
  set.SetInt("LightStatus", camera.lightStatus);
  set.SetInt("ExternalPowerStatus", camera.externalPowerStatus);
  set.SetInt("FlashSupport", camera.flashSupport);
  set.SetInt("SixthGeneration", camera.sixthGeneration);
  set.SetString("TemperatureCase", camera.temperatureCase);
  set.SetString("TemperatureHeatSink", camera.temperatureHeatSink);
  set.SetInt("EpromCamType", camera.epromCamType);
  set.SetInt("EpromLensVersion", camera.epromLensVersion);
  set.SetInt("EpromPrimeLight", camera.epromPrimeLight);
  set.SetInt("FrameCounter", camera.frameCounter);
  set.SetInt("BadFrameCounter", camera.badFrameCounter);
  set.SetInt("CurrentBrightness", camera.currentBrightness);
  set.SetInt("CurrentSleepInterval", camera.currentSleepInterval);
  set.SetInt("LensCorrectionImageSet", camera.lensCorrectionImageSet);
  set.SetInt("AutoWhiteBalanceMethod", whiteBalance);
  set.SetInt("NewBrightness", newBrightness);
  set.SetInt("FastProcessing", fastProcessing);
  set.SetString("TimeAcquireThread", std::to_string(beats.acquire));
  set.SetString("TimeControllerThread", std::to_string(beats.controller));
  set.SetString("TimeManagerThread", std::to_string(beats.manager));
  set.SetString("TimeRefreshStatusThread", std::to_string(beats.refreshStatus));
  // CamType is added only when the serial text decodes. A serial that is too short, or has an
  // unknown letter, leaves the key out of the reply.
  if (const auto type = CamTypeFromSerialText(camera.lastConnectedSerialNumberString)) {
    set.SetInt("CamType", *type);
  }

  // Every request records the device data, also with the driver down (zeros, empty text).
  SetSettingInt("Eprom_LensVersion", camera.epromLensVersion);
  SetSettingInt("Eprom_PrimeLight", camera.epromPrimeLight);
  SetSettingInt("Eprom_CamType", camera.epromCamType);
  SetSettingText("Eprom_SerialNumber", camera.lastConnectedSerialNumberString);
  return Reply(set);
}

// Copies every key of the settings store into the reply as text. With no store the reply carries
// only Key. If any one key cannot be read or set, the whole reply is dropped and a
// default-constructed one is returned.
JsonInformation ServiceSettings() {
  JsonParameterSet set{std::string()};
  set.SetString("Key", "ServiceSettings");
  if (const std::shared_ptr<JsonParameterSet> configuration = ServiceConfiguration()) {
    std::vector<std::string> keys;
    configuration->ListKeys(keys);
    for (const std::string& key : keys) {
      std::string value;
      if (configuration->GetString(key, value) != kJsonOk || set.SetString(key, value) != kJsonOk) {
        return {};
      }
    }
  }
  return Reply(set);
}

// Fetches either the barcode result or the brightness information as ready-made text. A down
// driver yields a default reply, and empty text is reported as kJsonNotStored rather than kJsonOk.
JsonInformation CameraText(JsonDriverAccess& driver, bool barcode) {
  if (!driver.DriverUp()) return {};
  std::string text;
  if (barcode) {
    driver.GetBarcodeResult(text);
  } else {
    driver.GetBrightnessInformation(text);
  }
  JsonInformation information;
  information.result = text.empty() ? kJsonNotStored : kJsonOk;
  information.text = std::move(text);
  return information;
}

}  // namespace

// Decodes two characters of the serial. Index 5 picks the family, and a '7' at index 9 picks the
// second value of its pair, except for 'S', which has only one value. For example, "ABCDERxxx7y"
// gives 7755. Text of 10 characters or fewer, or another letter at index 5, gives nothing.
std::optional<std::int32_t> CamTypeFromSerialText(std::string_view serial) {
  if (serial.size() <= 10) return std::nullopt;
  const bool seven = serial[9] == '7';
  switch (serial[5]) {
    case 'S':
      return 7751;
    case 'R':
      return seven ? 7755 : 7753;
    case 'X':
      return seven ? 7756 : 7750;
    case 'G':
      return seven ? 7758 : 7752;
    case 'M':
      return seven ? 7757 : 7754;
    default:
      return std::nullopt;
  }
}

// Keys match exactly and case-sensitively; any other key returns a default-constructed reply.
JsonInformation GetJsonInformation(std::string_view key, JsonDriverAccess& driver) {
  if (key == "LastConnectionInformation") return LastConnectionInformation(driver);
  if (key == "ServiceSettings") return ServiceSettings();
  if (key == "BarcodeResult") return CameraText(driver, true);
  if (key == "BrightnessInformation") return CameraText(driver, false);
  return {};
}

}  // namespace config
