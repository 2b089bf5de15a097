// The simulated camera's state file and the identity blocks built from it.
#include "dfpd/SimState.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "JsonMember.h"

#ifdef DFPD_HAVE_PLATFORM
#include "platform/paths.h"
#endif

namespace dfpd {

namespace {

// Directory holding the simulator's files: the platform's run directory when built with it,
// otherwise <root>/run/orvanta, where root is VIDORA_ROOT, or "/" when that variable is unset or
// empty; e.g. VIDORA_ROOT=/tmp/v gives /tmp/v/run/orvanta.
std::filesystem::path RunDir() {
#ifdef DFPD_HAVE_PLATFORM
  return platform::RunDir();
#else
  const char* root = std::getenv("VIDORA_ROOT");
  std::filesystem::path base = (root != nullptr && *root != '\0') ? root : "/";
  return base / "run" / "orvanta";
#endif
}

// Reads a member that has no numeric range through Take, giving every such member the same wording
// for its error message.
template <typename T>
bool TakeMember(const nlohmann::json& j, const char* key, T* out, std::string* error) {
  return Take(j, key, out, error, "has the wrong type or range");
}

// Integers with a range check, so a 70000 never wraps into a 16-bit field.
template <typename T>
bool TakeInt(const nlohmann::json& j, const char* key, T* out, long long lo, long long hi,
             std::string* error) {
  // A missing key is not an error: the field keeps the default it already had, so a state file may
  // list only the members it changes.
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_number_integer()) {
    if (error) *error = std::string("member \"") + key + "\" must be an integer";
    return false;
  }
  // Reading as long long first lets the range check see values that T could not hold; e.g. 70000
  // against 0..65535 is refused here instead of being stored as 4464.
  const long long v = it->get<long long>();
  if (v < lo || v > hi) {
    if (error) {
      *error = std::string("member \"") + key + "\" must lie in " + std::to_string(lo) + ".." +
               std::to_string(hi);
    }
    return false;
  }
  *out = static_cast<T>(v);
  return true;
}

// Returns the nested object under key, or null when it is absent; only a present non-object clears
// *ok, so callers tell "missing, keep the defaults" from "wrong type" by *ok, not by the null
// return.
const nlohmann::json* Object(const nlohmann::json& j, const char* key, std::string* error,
                             bool* ok) {
  auto it = j.find(key);
  if (it == j.end()) return nullptr;
  if (!it->is_object()) {
    if (error) *error = std::string("member \"") + key + "\" must be an object";
    *ok = false;
    return nullptr;
  }
  return &*it;
}

// Stores v little-endian at b[at] and b[at + 1], so b must already hold at + 2 bytes; e.g. 0x1234
// gives 0x34 then 0x12.
void PutLe16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// RunDir is evaluated on every call, so both paths follow the current root.
std::filesystem::path SimStatePath() { return RunDir() / "dfpd-sim.json"; }
std::filesystem::path SimDevicePath() { return RunDir() / "dfpd-sim-device.json"; }

// Uses the same member names FromJson reads, so a saved state reads back to the same values; the
// scene goes through its own ToJson overload.
nlohmann::json ToJson(const SimState& s) {
  const auto& c = s.custom;
  const auto& b = s.board;
  const auto& f = s.faults;
  return {
      {"plugged", s.plugged},
      {"plug_count", s.plugCount},
      {"arm_closed", s.armClosed},
      {"serial", s.serial},
      {"device_type", s.deviceType},
      {"firmware", s.firmware},
      {"user_settings",
       {{"left", s.user.left},
        {"top", s.user.top},
        {"width", s.user.width},
        {"height", s.user.height}}},
      {"custom_settings",
       {{"data_version", c.dataVersion},
        {"lens_version", c.lensVersion},
        {"corners", c.corners},
        {"camera_type", c.cameraType},
        {"prime_light", c.primeLight},
        {"spare", c.spare}}},
      {"board",
       {{"value16", b.value16},
        {"value18", b.value18},
        {"value19", b.value19},
        {"value21", b.value21},
        {"value81", b.value81},
        {"value82", b.value82},
        {"value114", b.value114},
        {"case_raw", b.caseRaw},
        {"heat_sink_raw", b.heatSinkRaw}}},
      {"faults",
       {{"preview_error_6", f.previewError6},
        {"init_fails", f.initFails},
        {"init_result", f.initResult},
        {"getimage_fails", f.getImageFails},
        {"i2c_fails", f.i2cFails},
        {"slow_ms", f.slowMs}}},
      {"scene", ToJson(s.scene)},
  };
}

// Fills a fresh default SimState and copies it to *out only when every check passes, so a failing
// input leaves *out untouched. Members that are missing keep their defaults.
bool FromJson(const nlohmann::json& j, SimState* out, std::string* error) {
  if (!j.is_object()) {
    if (error) *error = "the state must be a JSON object";
    return false;
  }
  SimState s;
  bool ok = true;
  // && short-circuits, so the first failing member stops the chain and its message is the one left
  // in *error.
  ok = ok && TakeMember(j, "plugged", &s.plugged, error) &&
       TakeInt(j, "plug_count", &s.plugCount, 0, 0xFFFFFFFFLL, error) &&
       TakeMember(j, "arm_closed", &s.armClosed, error) &&
       TakeMember(j, "serial", &s.serial, error) &&
       TakeInt(j, "device_type", &s.deviceType, 0, 0xFFFFFFFFLL, error);
  if (ok && j.contains("firmware")) {
    const auto& fw = j["firmware"];
    // Exactly four integer digits 0..9 are accepted; e.g. [1,2,3] or [1,2,3,10] fails. Digits
    // stored before the failure only reach the local copy, which is then discarded.
    ok = fw.is_array() && fw.size() == 4;
    for (size_t i = 0; ok && i < 4; ++i) {
      ok = fw[i].is_number_integer() && fw[i].get<long long>() >= 0 && fw[i].get<long long>() <= 9;
      if (ok) s.firmware[i] = fw[i].get<int>();
    }
    if (!ok && error) *error = "member \"firmware\" must be four digits";
  }
  // Checked after the serial has been read, so a serial of more than 64 bytes rejects the whole
  // state.
  if (ok && s.serial.size() > 64) {
    ok = false;
    if (error) *error = "the serial number is longer than 64 characters";
  }
  // Each section is looked up only while ok holds; if Object clears ok for a non-object section,
  // the body is skipped and no later section is read.
  if (const auto* u = ok ? Object(j, "user_settings", error, &ok) : nullptr) {
    ok = TakeInt(*u, "left", &s.user.left, 0, 65535, error) &&
         TakeInt(*u, "top", &s.user.top, 0, 65535, error) &&
         TakeInt(*u, "width", &s.user.width, 0, 65535, error) &&
         TakeInt(*u, "height", &s.user.height, 0, 65535, error);
  }
  if (const auto* c = ok ? Object(j, "custom_settings", error, &ok) : nullptr) {
    // The ranges match the widths CustomSettingsBlock writes: one byte for data_version, signed 16
    // bits for lens and camera type, signed 8 bits for prime_light.
    ok = TakeInt(*c, "data_version", &s.custom.dataVersion, 0, 255, error) &&
         TakeInt(*c, "lens_version", &s.custom.lensVersion, -32768, 32767, error) &&
         TakeInt(*c, "camera_type", &s.custom.cameraType, -32768, 32767, error) &&
         TakeInt(*c, "prime_light", &s.custom.primeLight, -128, 127, error) &&
         TakeMember(*c, "spare", &s.custom.spare, error);
    if (ok && c->contains("corners")) {
      const auto& k = (*c)["corners"];
      // Exactly eight signed 16-bit values, in the order CustomSettingsBlock stores them at bytes
      // 3..18.
      ok = k.is_array() && k.size() == 8;
      for (size_t i = 0; ok && i < 8; ++i) {
        ok = k[i].is_number_integer() && k[i].get<long long>() >= -32768 &&
             k[i].get<long long>() <= 32767;
        if (ok) s.custom.corners[i] = static_cast<int16_t>(k[i].get<int>());
      }
      if (!ok && error) *error = "member \"corners\" must be eight 16-bit integers";
    }
  }
  if (const auto* b = ok ? Object(j, "board", error, &ok) : nullptr) {
    // The numbered board values must fit one byte each and the two raw readings 16 bits each.
    ok = TakeInt(*b, "value16", &s.board.value16, 0, 255, error) &&
         TakeInt(*b, "value18", &s.board.value18, 0, 255, error) &&
         TakeInt(*b, "value19", &s.board.value19, 0, 255, error) &&
         TakeInt(*b, "value21", &s.board.value21, 0, 255, error) &&
         TakeInt(*b, "value81", &s.board.value81, 0, 255, error) &&
         TakeInt(*b, "value82", &s.board.value82, 0, 255, error) &&
         TakeInt(*b, "value114", &s.board.value114, 0, 255, error) &&
         TakeInt(*b, "case_raw", &s.board.caseRaw, 0, 65535, error) &&
         TakeInt(*b, "heat_sink_raw", &s.board.heatSinkRaw, 0, 65535, error);
  }
  if (const auto* f = ok ? Object(j, "faults", error, &ok) : nullptr) {
    // Only init_result (1..1000) and slow_ms (0..60000) carry ranges; the other fault members go
    // through Take.
    ok = TakeMember(*f, "preview_error_6", &s.faults.previewError6, error) &&
         TakeMember(*f, "init_fails", &s.faults.initFails, error) &&
         TakeInt(*f, "init_result", &s.faults.initResult, 1, 1000, error) &&
         TakeMember(*f, "getimage_fails", &s.faults.getImageFails, error) &&
         TakeMember(*f, "i2c_fails", &s.faults.i2cFails, error) &&
         TakeInt(*f, "slow_ms", &s.faults.slowMs, 0, 60000, error);
  }
  // The scene's own FromJson writes into the local copy, so its failure also discards everything
  // read so far.
  if (ok && j.contains("scene")) ok = FromJson(j["scene"], &s.scene, error);
  if (!ok) return false;
  *out = s;
  return true;
}

// A missing file yields a default SimState and true. A file that exists but cannot be opened, is
// not JSON, or fails FromJson gives false, and in those cases *state is not changed.
bool LoadSimState(const std::filesystem::path& path, SimState* state, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // This overload of exists does not throw; if the check itself fails it returns false, and the
    // file is then treated as missing.
    if (!std::filesystem::exists(path, ec)) {
      *state = SimState{};
      return true;
    }
    if (error) *error = "cannot read " + path.string();
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions disabled, malformed text gives a discarded value instead of a thrown parse
  // error.
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded()) {
    if (error) *error = path.string() + " is not valid JSON";
    return false;
  }
  return FromJson(j, state, error);
}

bool WriteJsonAtomically(const std::filesystem::path& path, const nlohmann::json& j,
                         std::string* error) {
  // Errors here are ignored; a directory that could not be made shows up as the failure to open
  // the temporary file below.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // Unique per process and thread so that concurrent writers never share a temporary file.
  std::ostringstream tmpName;
  // E.g. dfpd-sim.json.tmp.4321.<thread hash> for process 4321.
  tmpName << path.filename().string() << ".tmp." << ::getpid() << "."
          << std::hash<std::thread::id>{}(std::this_thread::get_id());
  // The temporary file sits in the target's directory, so the rename stays within one file system
  // and readers see either the old content or the new, never a partial file.
  const std::filesystem::path tmp = path.parent_path() / tmpName.str();
  {
    // The inner scope closes the stream before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      if (error) *error = "cannot write " + tmp.string();
      return false;
    }
    out << j.dump(2) << '\n';
    // Flushing before the check makes write errors show up here instead of being lost when the
    // stream is destroyed.
    out.flush();
    if (!out) {
      if (error) *error = "cannot write " + tmp.string();
      std::filesystem::remove(tmp, ec);
      return false;
    }
  }
  // rename replaces an existing target, and the replacement file has a new inode, which is one of
  // the signs StateWatcher compares to notice a change.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    if (error) *error = "cannot replace " + path.string() + ": " + ec.message();
    std::filesystem::remove(tmp, ec);
    return false;
  }
  return true;
}

bool SaveSimState(const std::filesystem::path& path, const SimState& state, std::string* error) {
  return WriteJsonAtomically(path, ToJson(state), error);
}

// The camera type comes from the serial and falls back to 7750 when CameraTypeFromSerial gives 0
// or less.
CameraSetup SetupFromState(const SimState& s) {
  CameraSetup setup;
  const int type = CameraTypeFromSerial(s.serial);
  setup.type = type > 0 ? type : 7750;
  // Stored lens data is used only for data version 1 with lens version 2 or higher; e.g. data
  // version 0 with lens version 3 falls back to lens version 1 and kDefaultCorners.
  if (s.custom.dataVersion == 1 && s.custom.lensVersion >= 2) {
    setup.lensVersion = s.custom.lensVersion;
    setup.corners = s.custom.corners;
  } else {
    setup.lensVersion = 1;
    setup.corners = kDefaultCorners;
  }
  // The user settings become the cut-off rectangle unchanged; a width or height of 0 gives an
  // empty rectangle.
  setup.cutOff = cv::Rect(s.user.left, s.user.top, s.user.width, s.user.height);
  return setup;
}

// The serial's raw bytes with no terminator or padding; after FromJson there are at most 64 of
// them.
std::vector<uint8_t> SerialNumberBlock(const SimState& s) {
  return std::vector<uint8_t>(s.serial.begin(), s.serial.end());
}

// 16 bytes: the four values little-endian at offsets 0, 2, 4 and 6, and bytes 8..15 zero.
std::vector<uint8_t> UserSettingsBlock(const SimState& s) {
  std::vector<uint8_t> b(16, 0);
  PutLe16(b, 0, s.user.left);
  PutLe16(b, 2, s.user.top);
  PutLe16(b, 4, s.user.width);
  PutLe16(b, 6, s.user.height);
  return b;
}

// 30 bytes, little-endian: data version at 0, lens version at 1..2, corners at 3..18, camera type
// at 19..20, prime light at 21, spare at 22..29. Signed values keep their two's-complement bits,
// e.g. a corner of -2 is stored as FE FF.
std::vector<uint8_t> CustomSettingsBlock(const SimState& s) {
  std::vector<uint8_t> b(30, 0);
  const auto& c = s.custom;
  b[0] = c.dataVersion;
  PutLe16(b, 1, static_cast<uint16_t>(c.lensVersion));
  for (int i = 0; i < 8; ++i) PutLe16(b, 3 + 2 * i, static_cast<uint16_t>(c.corners[i]));
  PutLe16(b, 19, static_cast<uint16_t>(c.cameraType));
  b[21] = static_cast<uint8_t>(c.primeLight);
  uint64_t bits = 0;
  // The spare field's bytes are copied into an integer and written low byte first, so the block
  // layout does not depend on the host's byte order.
  std::memcpy(&bits, &c.spare, sizeof bits);
  for (int i = 0; i < 8; ++i) b[22 + i] = static_cast<uint8_t>(bits >> (8 * i));
  return b;
}

}  // namespace dfpd
