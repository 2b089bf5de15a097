// Fuzzes parsing of parameter sets, the integer getters and the serialise/parse round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/JsonParameterSet.h"
#include "json/service_configuration.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void ExerciseSet(const config::JsonParameterSet& set) {
  const int32_t state = set.GetStateCode();
  Check(state == config::kJsonOk || state == config::kJsonNotObject ||
        state == config::kJsonEmpty || state == config::kJsonNoMembers);

  std::vector<std::string> keys;
  set.ListKeys(keys);
  for (const auto& key : keys) {
    std::string text;
    Check(set.GetString(key, text) == config::kJsonOk);
    int32_t value = 12345;
    const int32_t rc = set.GetInt(key, value);
    int32_t parsed = 0;
    Check((rc == config::kJsonOk) == config::ParseDecimalInt32(text, parsed));
    Check(rc == config::kJsonOk ? value == parsed : value == 12345);
    Check(set.GetIntOrDefault(key, -9) == (rc == config::kJsonOk ? value : -9));
    std::vector<int32_t> ints;
    (void)set.GetIntArray(key, ints);
  }

  // What Serialize writes must parse back to exactly the same scalar members.
  std::string text;
  const int32_t rc = set.Serialize(text);
  config::JsonParameterSet again(text);
  Check(again.GetStateCode() == (rc == config::kJsonOk ? config::kJsonOk : config::kJsonNoMembers));
  std::string reserialised;
  again.Serialize(reserialised);
  Check(reserialised == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    config::JsonParameterSet set(text);
    ExerciseSet(set);
  }
  // The same bytes as wide text, two bytes per unit.
  std::u16string wide(size / 2, u'\0');
  for (size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  config::JsonParameterSet wideSet(wide);
  ExerciseSet(wideSet);

  // Settings read a wider range than GetInt, but agree wherever GetInt succeeds.
  int32_t narrow = 0;
  int32_t setting = 0;
  const bool settingOk = config::ParseSettingInt(text, setting);
  if (config::ParseDecimalInt32(text, narrow)) Check(settingOk && setting == narrow);
  return 0;
}
