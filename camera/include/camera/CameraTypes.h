// Camera status values, the models of the 7750 family and the type groups other code tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace camera {

enum CamStatus : std::int32_t { eCAM_UNPLUGGED = 0, eCAM_CONNECTED = 3 };

inline constexpr std::int32_t kProductId7750 = 7750;
inline constexpr std::int32_t kCamTypeUnknown = -1;

// Groups answer 1 (member), 0 (not a member) or -1 (type unknown).
int IsLandscapeSensorModel(std::int32_t camType);
int IsBlurModel(std::int32_t camType);
int IsSModel(std::int32_t camType);

// Camera type from a serial text by its first six characters: the newer-generation
// column when newerGeneration is set; any serial beginning "OV_70" is a 7750.
// Nothing for an unknown model code.
std::optional<std::int32_t> CameraTypeFromSerial(std::string_view serial, bool newerGeneration);

// The newer-generation mark: characters 9 and 10 of the serial read as a decimal
// number of at least 70.
bool IsNewerGenerationSerial(std::string_view serial);

// "OV_73X_1408_0089" -> 1408 * 10000 + 89, from the last nine characters.
std::int32_t NumericSerial(std::string_view serial);

}  // namespace camera
