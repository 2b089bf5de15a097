// Reading optional members of the simulator's JSON files.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace dfpd {

// A missing member keeps *out; one of the wrong type fails with "member "key" <problem>".
template <typename T>
bool Take(const nlohmann::json& j, const char* key, T* out, std::string* error,
          const char* problem = "has the wrong type") {
  auto it = j.find(key);
  if (it == j.end()) return true;
  try {
    *out = it->get<T>();
    return true;
  } catch (const nlohmann::json::exception&) {
    if (error) *error = std::string("member \"") + key + "\" " + problem;
    return false;
  }
}

}  // namespace dfpd
