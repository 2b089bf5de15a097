// vidora-sim: edits the simulated camera's state file and grabs pictures through the device
// library, for people and for tests.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "dfpd/CameraSetup.h"
#include "dfpd/GroundTruth.h"
#include "dfpd/SimState.h"
#include "dfpd/dfpd.h"
#include "platform/named_mutex.h"

namespace {

// A command-line tool that edits the camera simulator's JSON state and grabs pictures through the
// device library. Each command checks its arguments with Options and the Number, Integer and
// Colour checks, which throw UsageError through Bad. Editing commands then build a StateEdit,
// which locks the named mutex and loads the state, change the loaded state and call Save once at
// the end. Read-only commands load through LoadOnly without the lock. main maps UsageError to exit
// 2 and any other std::exception to exit 1.
constexpr int kUsage = 2;
constexpr int kFailed = 1;

const char* kHelp = R"(usage: vidora-sim COMMAND [ARGS]

State (kept in <run dir>/dfpd-sim.json; the camera picks changes up at once):
  plug | unplug                     connect or disconnect the camera
  arm open|closed                   open or fold the camera arm
  camera [--serial TEXT] [--type 7750..7758] [--lens 1|2|3] [--prime-light N]
         [--firmware A.B.C.D] [--board yes|no] [--eeprom-type N] [--data-version N]
         [--corners X1,Y1,X2,Y2,X3,Y3,X4,Y4] [--cutoff LEFT,TOP,WIDTH,HEIGHT]
         [--device-type HEX]
  board [--value16 N] [--value18 N] [--value19 N] [--value21 N] [--value81 N]
        [--value82 N] [--value114 N] [--case-raw N] [--heat-sink-raw N]
  scene add FILE|--generate KIND --x MM --y MM --angle DEG [--width MM] [--height MM]
        [--paper #RRGGBB] [--ink #RRGGBB] [--payload TEXT]
                                    KIND: text grid qr code128 datamatrix ean13 nullobject blank
                                    x right, y down from the centre of the document area
  scene clear | scene list          clear removes the documents; props and shadow stay
  prop add bright|hand --x MM --y MM [--angle DEG] [--width MM] [--height MM]
        [--colour #RRGGBB]          bright: a white object under the pages (a lamp foot, a
                                    phone, a wall at the picture's edge); hand: palm and
                                    fingers on top of the pages, pointing along the angle
  prop clear
  shadow --strength 0..1 --x MM --y MM --angle DEG [--softness MM]
                                    light taken away on the left of a line through x, y
                                    running along the angle (seen along the line)
  shadow off
  light [--ambient X] [--gradient X] [--noise X] [--desk #RRGGBB]
  fault NAME on|off                 NAME: preview-error-6 init-fails getimage-fails i2c-fails
  fault init-fails on --result N    DFDeviceInit answers N (default 8)
  fault slow-ms N                   every grab takes N ms longer (0 = off)
  reset                             the default camera and scene
Information:
  status                            state and what the device last did, as JSON
  truth                             where every document lies (ground truth), as JSON
  grab --preview|--full OUT.png [--fast] [--colour]
                                    a picture through the device library (raw Bayer, or
                                    demosaiced with --colour)
Hard scenes for document detection (a text page at the centre of the area first):
  light --desk '#c8cdd2'            a light grey desk close to the paper's brightness
  prop add bright --x 0 --y -140 --width 120 --height 60
                                    a white object half outside the picture's top edge
  shadow --strength 0.45 --x 0 --y 0 --angle 30 --softness 15
                                    a shadow's edge across the page's middle
  prop add hand --x 115 --y 0 --angle 180 --height 70 --width 77
                                    a hand holding the page's right side, fingers on it
)";

// Not derived from std::exception, so main's first catch can tell bad input (exit 2) apart from
// runtime failures (exit 1).
struct UsageError {
  std::string message;
};

[[noreturn]] void Bad(const std::string& message) { throw UsageError{message}; }

// Rejects empty text, trailing characters (for example "12mm" stops strtod at 'm'), out-of-range
// values flagged through errno, and infinities or NaN, which strtod itself accepts.
double Number(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(v)) {
    Bad(option + " needs a number, not \"" + text + "\"");
  }
  return v;
}

// Parses in the given base, then checks the inclusive range lo..hi. For example, with base 16 the
// text "ff" gives 255, which passes 0..0xFFFFFFFF.
long Integer(const std::string& option, const std::string& text, long lo, long hi, int base = 10) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, base);
  if (text.empty() || end == nullptr || *end != '\0' || errno != 0) {
    Bad(option + " needs an integer, not \"" + text + "\"");
  }
  if (v < lo || v > hi) {
    Bad(option + " must lie in " + std::to_string(lo) + ".." + std::to_string(hi));
  }
  return v;
}

// Splits on commas and checks each item with Integer, so an empty item such as in "1,,2" is
// rejected. The number of items must equal count exactly.
std::vector<long> IntegerList(const std::string& option, const std::string& text, size_t count,
                              long lo, long hi) {
  std::vector<long> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(Integer(option, item, lo, hi));
  if (out.size() != count)
    Bad(option + " needs " + std::to_string(count) + " comma-separated values");
  return out;
}

// Runs the text through the Document JSON reader as its "paper" field and returns the parsed
// colour. Any syntax FromJson accepts is therefore accepted here.
dfpd::Bgr Colour(const std::string& option, const std::string& text) {
  dfpd::Document d;
  std::string error;
  if (!dfpd::FromJson(nlohmann::json{{"paper", text}}, &d, &error)) {
    Bad(option + " needs a colour like #ff0000, not \"" + text + "\"");
  }
  return d.paper;
}

// Options of the form --name VALUE (and bare flags listed in flags).
std::map<std::string, std::string> Options(const std::vector<std::string>& args, size_t from,
                                           const std::vector<std::string>& valued,
                                           const std::vector<std::string>& flags = {},
                                           std::vector<std::string>* positional = nullptr) {
  std::map<std::string, std::string> out;
  for (size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Flags are matched before valued options. A valued option always takes the next argument,
    // even one starting with "--". If an option is repeated, the last value wins.
    if (std::find(flags.begin(), flags.end(), a) != flags.end()) {
      out[a] = "1";
    } else if (std::find(valued.begin(), valued.end(), a) != valued.end()) {
      if (i + 1 >= args.size()) Bad(a + " needs a value");
      out[a] = args[++i];
    } else if (a.rfind("--", 0) != 0 && positional != nullptr) {
      positional->push_back(a);
    } else {
      Bad("unknown option \"" + a + "\"");
    }
  }
  return out;
}

// Holds the state lock from construction to destruction, so a read-modify-write by one process
// cannot overlap another's. If a check throws before Save, the file is left as it was.
class StateEdit {
 public:
  StateEdit() : lock_("dfpd-sim-state") {
    lock_.Lock();
    std::string error;
    // The lock is taken before loading so the loaded state cannot go stale. On failure the lock is
    // released by hand, because the destructor does not run when the constructor throws.
    if (!dfpd::LoadSimState(dfpd::SimStatePath(), &state_, &error)) {
      lock_.Unlock();
      throw std::runtime_error(error + " (fix or remove it, or run \"vidora-sim reset\")");
    }
  }
  ~StateEdit() { lock_.Unlock(); }
  dfpd::SimState& State() { return state_; }
  // Writes the whole state. The lock stays held until the destructor runs, and a failed save
  // throws while the destructor still unlocks.
  void Save() {
    std::string error;
    if (!dfpd::SaveSimState(dfpd::SimStatePath(), state_, &error)) throw std::runtime_error(error);
  }

 private:
  platform::NamedMutex lock_;
  dfpd::SimState state_;
};

// Reads the state without taking the lock.
dfpd::SimState LoadOnly() {
  dfpd::SimState state;
  std::string error;
  if (!dfpd::LoadSimState(dfpd::SimStatePath(), &state, &error)) throw std::runtime_error(error);
  return state;
}

int Camera(const std::vector<std::string>& args) {
  auto o = Options(args, 1,
                   {"--serial", "--type", "--lens", "--prime-light", "--firmware", "--board",
                    "--eeprom-type", "--data-version", "--corners", "--cutoff", "--device-type"});
  if (o.empty()) Bad("camera needs at least one option");
  // Locked and loaded before the option values are checked. A bad value later on throws before
  // Save, so nothing is written.
  StateEdit edit;
  dfpd::SimState& s = edit.State();
  if (o.count("--serial")) {
    if (o["--serial"].empty() || o["--serial"].size() > 64)
      Bad("--serial needs 1 to 64 characters");
    s.serial = o["--serial"];
  }
  // Handled after --serial, so when both are given the type rewrites the serial just set.
  if (o.count("--type")) {
    const long type = Integer("--type", o["--type"], 7750, 7758);
    s.serial = dfpd::SerialForCameraType(static_cast<int>(type), s.serial);
  }
  if (o.count("--lens")) {
    s.custom.lensVersion = static_cast<int16_t>(Integer("--lens", o["--lens"], 1, 3));
    // --lens sets the data version to 1, but --data-version is applied after it, so an explicit
    // value wins.
    s.custom.dataVersion = 1;
  }
  if (o.count("--data-version")) {
    s.custom.dataVersion =
        static_cast<uint8_t>(Integer("--data-version", o["--data-version"], 0, 255));
  }
  if (o.count("--prime-light")) {
    s.custom.primeLight =
        static_cast<int8_t>(Integer("--prime-light", o["--prime-light"], -128, 127));
  }
  if (o.count("--eeprom-type")) {
    s.custom.cameraType =
        static_cast<int16_t>(Integer("--eeprom-type", o["--eeprom-type"], -32768, 32767));
  }
  if (o.count("--board")) {
    const std::string v = o["--board"];
    if (v != "yes" && v != "no") Bad("--board needs yes or no");
    // Handled after --eeprom-type. "yes" raises the type to at least 1 and keeps larger values (-5
    // becomes 1, 4 stays 4). "no" sets it to 0 whatever --eeprom-type gave.
    s.custom.cameraType = v == "yes" ? std::max<int16_t>(s.custom.cameraType, 1) : 0;
  }
  if (o.count("--firmware")) {
    const std::string v = o["--firmware"];
    std::vector<long> digits;
    if (v.find('.') != std::string::npos) {
      std::stringstream in(v);
      std::string item;
      while (std::getline(in, item, '.')) digits.push_back(Integer("--firmware", item, 0, 9));
    } else {
      const long n = Integer("--firmware", v, 0, 9999);
      digits = {n / 1000, n / 100 % 10, n / 10 % 10, n % 10};
    }
    if (digits.size() != 4) Bad("--firmware needs four digits, like 1.5.0.0 or 1500");
    for (int i = 0; i < 4; ++i) s.firmware[i] = static_cast<int>(digits[i]);
  }
  if (o.count("--corners")) {
    auto v = IntegerList("--corners", o["--corners"], 8, -32768, 32767);
    for (int i = 0; i < 8; ++i) s.custom.corners[i] = static_cast<int16_t>(v[i]);
  }
  if (o.count("--cutoff")) {
    auto v = IntegerList("--cutoff", o["--cutoff"], 4, 0, 65535);
    // The four cutoff numbers go into s.user in the order LEFT, TOP, WIDTH, HEIGHT.
    s.user = {static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2]),
              static_cast<uint16_t>(v[3])};
  }
  if (o.count("--device-type")) {
    // Read in base 16, so both "ff" and "0xff" give 255.
    s.deviceType =
        static_cast<uint32_t>(Integer("--device-type", o["--device-type"], 0, 0xFFFFFFFFL, 16));
  }
  edit.Save();
  // Printed after Save succeeded. The camera type is derived again from the final serial.
  std::cout << "camera " << s.serial << " (type " << dfpd::CameraTypeFromSerial(s.serial)
            << ", lens " << s.custom.lensVersion << ", board "
            << (s.custom.cameraType >= 1 ? "yes" : "no") << ")\n";
  return 0;
}

int Board(const std::vector<std::string>& args) {
  const std::vector<std::string> names{"--value16",  "--value18",  "--value19",
                                       "--value21",  "--value81",  "--value82",
                                       "--value114", "--case-raw", "--heat-sink-raw"};
  auto o = Options(args, 1, names);
  if (o.empty()) Bad("board needs at least one option");
  StateEdit edit;
  dfpd::SimBoard& b = edit.State().board;
  // These pointers must stay in the same order as the first seven entries of names. The last two
  // names are 16-bit and are handled separately below.
  uint8_t* bytes[] = {&b.value16, &b.value18, &b.value19, &b.value21,
                      &b.value81, &b.value82, &b.value114};
  for (size_t i = 0; i < 7; ++i) {
    if (o.count(names[i])) *bytes[i] = static_cast<uint8_t>(Integer(names[i], o[names[i]], 0, 255));
  }
  if (o.count("--case-raw"))
    b.caseRaw = static_cast<uint16_t>(Integer("--case-raw", o["--case-raw"], 0, 65535));
  if (o.count("--heat-sink-raw")) {
    b.heatSinkRaw =
        static_cast<uint16_t>(Integer("--heat-sink-raw", o["--heat-sink-raw"], 0, 65535));
  }
  edit.Save();
  return 0;
}

int Scene(const std::vector<std::string>& args) {
  if (args.size() < 2) Bad("scene needs add, clear or list");
  const std::string& what = args[1];
  // list reads without the lock. clear empties only the documents, so props, shadow and light
  // settings stay.
  if (what == "list") {
    if (args.size() != 2) Bad("scene list takes no arguments");
    const dfpd::SimState s = LoadOnly();
    std::cout << dfpd::ToJson(s.scene).dump(2) << "\n";
    return 0;
  }
  if (what == "clear") {
    if (args.size() != 2) Bad("scene clear takes no arguments");
    StateEdit edit;
    edit.State().scene.documents.clear();
    edit.Save();
    return 0;
  }
  if (what != "add") Bad("unknown scene command \"" + what + "\"");
  std::vector<std::string> positional;
  auto o = Options(args, 2,
                   {"--generate", "--x", "--y", "--angle", "--width", "--height", "--paper",
                    "--ink", "--payload"},
                   {}, &positional);
  dfpd::Document doc;
  if (o.count("--generate")) {
    if (!positional.empty()) Bad("give either a picture file or --generate, not both");
    // kFile is excluded here, so a file document can come only from a positional picture path.
    if (!dfpd::DocumentKindFromName(o["--generate"], &doc.kind) ||
        doc.kind == dfpd::DocumentKind::kFile) {
      Bad("unknown kind \"" + o["--generate"] +
          "\" (text grid qr code128 datamatrix ean13 nullobject blank)");
    }
  } else {
    if (positional.size() != 1) Bad("scene add needs one picture file or --generate KIND");
    doc.kind = dfpd::DocumentKind::kFile;
    std::error_code ec;
    // Stored as an absolute path so the state still resolves when the camera reads it from another
    // working directory.
    doc.file = std::filesystem::absolute(positional[0], ec).string();
    // Loads the picture at reduced size in grayscale, only to check that it can be decoded.
    if (cv::imread(doc.file, cv::IMREAD_REDUCED_GRAYSCALE_8).empty()) {
      Bad("cannot read picture \"" + positional[0] + "\" (PNG or JPEG)");
    }
  }
  for (const char* required : {"--x", "--y", "--angle"}) {
    if (!o.count(required)) Bad(std::string("scene add needs ") + required);
  }
  doc.xMm = Number("--x", o["--x"]);
  doc.yMm = Number("--y", o["--y"]);
  doc.angleDeg = Number("--angle", o["--angle"]);
  // Width and height keep the Document defaults when not given. The range check below covers those
  // defaults as well.
  if (o.count("--width")) doc.widthMm = Number("--width", o["--width"]);
  if (o.count("--height")) doc.heightMm = Number("--height", o["--height"]);
  // Unlike props, a document may have a width or height of 0.
  if (doc.widthMm < 0 || doc.heightMm < 0 || doc.widthMm > 2000 || doc.heightMm > 2000) {
    Bad("--width and --height lie in 0..2000 mm");
  }
  if (std::abs(doc.xMm) > 1000 || std::abs(doc.yMm) > 1000)
    Bad("--x and --y lie in -1000..1000 mm");
  if (o.count("--paper")) doc.paper = Colour("--paper", o["--paper"]);
  if (o.count("--ink")) doc.ink = Colour("--ink", o["--ink"]);
  if (o.count("--payload")) doc.payload = o["--payload"];
  StateEdit edit;
  edit.State().scene.documents.push_back(doc);
  edit.Save();
  // Prints the new document's index, which is the list size minus one after the push.
  std::cout << "document " << edit.State().scene.documents.size() - 1 << " added\n";
  return 0;
}

int PropCommand(const std::vector<std::string>& args) {
  if (args.size() < 2) Bad("prop needs add or clear");
  const std::string& what = args[1];
  if (what == "clear") {
    if (args.size() != 2) Bad("prop clear takes no arguments");
    StateEdit edit;
    edit.State().scene.props.clear();
    edit.Save();
    return 0;
  }
  if (what != "add") Bad("unknown prop command \"" + what + "\"");
  std::vector<std::string> positional;
  auto o = Options(args, 2, {"--x", "--y", "--angle", "--width", "--height", "--colour", "--color"},
                   {}, &positional);
  if (positional.size() != 1) Bad("prop add needs a kind: bright or hand");
  dfpd::Prop prop;
  std::string error;
  // The kind's own defaults (a hand's skin colour) come with it.
  if (!dfpd::FromJson(nlohmann::json{{"kind", positional[0]}}, &prop, &error))
    Bad("unknown prop kind \"" + positional[0] + "\" (bright hand)");
  for (const char* required : {"--x", "--y"}) {
    if (!o.count(required)) Bad(std::string("prop add needs ") + required);
  }
  prop.xMm = Number("--x", o["--x"]);
  prop.yMm = Number("--y", o["--y"]);
  if (o.count("--angle")) prop.angleDeg = Number("--angle", o["--angle"]);
  if (o.count("--width")) prop.widthMm = Number("--width", o["--width"]);
  if (o.count("--height")) prop.heightMm = Number("--height", o["--height"]);
  // Props need a width and height above 0. The check also covers the kind's default size when none
  // was given.
  if (prop.widthMm <= 0 || prop.heightMm <= 0 || prop.widthMm > 2000 || prop.heightMm > 2000)
    Bad("--width and --height lie above 0 and up to 2000 mm");
  if (std::abs(prop.xMm) > 1000 || std::abs(prop.yMm) > 1000)
    Bad("--x and --y lie in -1000..1000 mm");
  if (o.count("--colour")) prop.colour = Colour("--colour", o["--colour"]);
  // Both spellings are accepted. --color is applied last, so it wins when both are given.
  if (o.count("--color")) prop.colour = Colour("--color", o["--color"]);
  StateEdit edit;
  edit.State().scene.props.push_back(prop);
  edit.Save();
  std::cout << "prop " << edit.State().scene.props.size() - 1 << " added\n";
  return 0;
}

int ShadowCommand(const std::vector<std::string>& args) {
  // "off" puts back a default-constructed Shadow rather than setting its strength to zero.
  if (args.size() == 2 && args[1] == "off") {
    StateEdit edit;
    edit.State().scene.shadow = dfpd::Shadow{};
    edit.Save();
    return 0;
  }
  auto o = Options(args, 1, {"--strength", "--x", "--y", "--angle", "--softness"});
  for (const char* required : {"--strength", "--x", "--y", "--angle"}) {
    if (!o.count(required)) Bad(std::string("shadow needs ") + required + " (or: shadow off)");
  }
  dfpd::Shadow shadow;
  shadow.strength = Number("--strength", o["--strength"]);
  shadow.xMm = Number("--x", o["--x"]);
  shadow.yMm = Number("--y", o["--y"]);
  shadow.angleDeg = Number("--angle", o["--angle"]);
  // Softness keeps the Shadow default when not given, and that default still goes through the
  // range check.
  if (o.count("--softness")) shadow.softnessMm = Number("--softness", o["--softness"]);
  if (shadow.strength < 0 || shadow.strength > 1) Bad("--strength lies in 0..1");
  if (shadow.softnessMm < 0 || shadow.softnessMm > 1000) Bad("--softness lies in 0..1000 mm");
  if (std::abs(shadow.xMm) > 1000 || std::abs(shadow.yMm) > 1000)
    Bad("--x and --y lie in -1000..1000 mm");
  StateEdit edit;
  edit.State().scene.shadow = shadow;
  edit.Save();
  return 0;
}

int Light(const std::vector<std::string>& args) {
  auto o = Options(args, 1, {"--ambient", "--gradient", "--noise", "--desk"});
  if (o.empty()) Bad("light needs at least one option");
  StateEdit edit;
  dfpd::Scene& s = edit.State().scene;
  if (o.count("--ambient")) s.ambient = Number("--ambient", o["--ambient"]);
  if (o.count("--gradient")) s.gradient = Number("--gradient", o["--gradient"]);
  if (o.count("--noise")) s.noise = Number("--noise", o["--noise"]);
  if (o.count("--desk")) s.desk = Colour("--desk", o["--desk"]);
  // Checked after the new values are applied, on the scene as it will be saved. A value out of
  // range, such as --ambient 150, throws before Save, so the file stays unchanged.
  if (s.ambient < 0 || s.ambient > 100 || s.noise < 0 || s.noise > 100 || s.gradient < 0 ||
      s.gradient > 1) {
    Bad("--ambient and --noise lie in 0..100, --gradient in 0..1");
  }
  edit.Save();
  return 0;
}

int Fault(const std::vector<std::string>& args) {
  if (args.size() < 3) Bad("fault needs a name and on, off or a number");
  const std::string& name = args[1];
  const std::string& value = args[2];
  // The lock is taken before the fault name is checked. An unknown name throws before Save, so
  // nothing is written.
  StateEdit edit;
  dfpd::SimFaults& f = edit.State().faults;
  if (name == "slow-ms") {
    if (args.size() != 3) Bad("fault slow-ms takes one value");
    // "off" gives 0 and any other value must be an integer 0..60000, so "on" is rejected for
    // slow-ms.
    f.slowMs = value == "off" ? 0 : static_cast<int>(Integer("slow-ms", value, 0, 60000));
  } else {
    if (value != "on" && value != "off") Bad("fault " + name + " needs on or off");
    const bool on = value == "on";
    // Only init-fails accepts further options (--result). For every other fault a trailing
    // argument is an unknown option.
    auto o = Options(
        args, 3,
        name == "init-fails" ? std::vector<std::string>{"--result"} : std::vector<std::string>{});
    if (name == "preview-error-6") {
      f.previewError6 = on;
    } else if (name == "init-fails") {
      f.initFails = on;
      // --result is stored even when the fault is switched off, and is kept for later.
      if (o.count("--result"))
        f.initResult = static_cast<int>(Integer("--result", o["--result"], 1, 1000));
    } else if (name == "getimage-fails") {
      f.getImageFails = on;
    } else if (name == "i2c-fails") {
      f.i2cFails = on;
    } else {
      Bad("unknown fault \"" + name +
          "\" (preview-error-6 init-fails getimage-fails i2c-fails slow-ms)");
    }
  }
  edit.Save();
  return 0;
}

int Status() {
  const dfpd::SimState s = LoadOnly();
  nlohmann::json out{{"state_file", dfpd::SimStatePath().string()},
                     {"camera_type", dfpd::CameraTypeFromSerial(s.serial)},
                     {"state", dfpd::ToJson(s)}};
  // The device's report file is optional. A missing file, or one that fails to parse (parse is
  // called without exceptions, so it returns a discarded value), shows up as null under "device".
  std::ifstream in(dfpd::SimDevicePath());
  nlohmann::json device = in ? nlohmann::json::parse(in, nullptr, false) : nlohmann::json();
  out["device"] = device.is_discarded() ? nlohmann::json() : device;
  std::cout << out.dump(2) << "\n";
  return 0;
}

int Truth() {
  const dfpd::SimState s = LoadOnly();
  // Ground truth is computed from the scene and from the camera setup that SetupFromState derives
  // from the same state.
  std::cout << dfpd::ToJson(dfpd::ComputeGroundTruth(s.scene, dfpd::SetupFromState(s))).dump(2)
            << "\n";
  return 0;
}

int Grab(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  auto o =
      Options(args, 1, {}, {"--preview", "--full", "--fast", "--colour", "--color"}, &positional);
  // Equal counts mean both flags or neither, so exactly one of --preview and --full must be given.
  if (o.count("--preview") == o.count("--full")) Bad("grab needs --preview or --full");
  if (positional.size() != 1) Bad("grab needs one output file");
  const bool full = o.count("--full") != 0;
  DFDeviceHandle dev = nullptr;
  DFImageHandle image = nullptr;
  if (DFDeviceCreate(&dev) != DF_OK || DFImageCreate(&image) != DF_OK) {
    std::cerr << "vidora-sim: cannot create the device\n";
    return kFailed;
  }
  // Every failure after both handles exist goes through here, so each handle is freed once.
  auto fail = [&](const char* what, int r) {
    std::cerr << "vidora-sim: " << what << " failed with " << r << "\n";
    DFImageFree(image);
    DFDeviceFree(dev);
    return kFailed;
  };
  uint32_t type = 0;
  int r = DFDeviceGetType(dev, &type);
  if (r != DF_OK) return fail("DFDeviceGetType (is the camera plugged in?)", r);
  // The block size and init mode are set before DFDeviceInit, and subsampling after it: 2 with
  // --fast, 4 otherwise.
  if (type == DF_DEVICE_TYPE_SMALL_BLOCKS) DFDeviceSetParam(dev, DF_PARAM_TRANSFER_BLOCKSIZE, 1);
  DFDeviceSetParam(dev, DF_PARAM_INIT_MODE, 0);
  if ((r = DFDeviceInit(dev)) != DF_OK) return fail("DFDeviceInit", r);
  DFDeviceSetParam(dev, DF_PARAM_SUBSAMPLING, o.count("--fast") ? 2 : 4);
  // The settings the service starts with: step 13, LED on, shading correction on.
  const std::pair<uint16_t, uint32_t> writes[] = {{65249, 0}, {65333, 0x1040}, {65024, 1300},
                                                  {65250, 0}, {65442, 1},      {14208, 0x8000}};
  // The register writes are sent in the order listed.
  for (auto [reg, value] : writes) DFDeviceRegisterSetValue(dev, reg, value);
  // The first frame after new settings is still exposed with the old ones.
  if ((r = DFDeviceImageGetPreview(dev, image)) != DF_OK) return fail("DFDeviceImageGetPreview", r);
  // This second grab, preview or full, is the picture that gets saved.
  r = full ? DFDeviceImageGet(dev, image) : DFDeviceImageGetPreview(dev, image);
  if (r != DF_OK) return fail(full ? "DFDeviceImageGet" : "DFDeviceImageGetPreview", r);
  uint8_t* data = nullptr;
  uint32_t width = 0, height = 0;
  DFImageGetBuffer(image, &data, nullptr);
  DFImageGetWidth(image, &width);
  DFImageGetHeight(image, &height);
  // The Mat wraps the image's buffer without copying it. The picture must therefore be written
  // before DFImageFree below.
  cv::Mat raw(static_cast<int>(height), static_cast<int>(width), CV_8UC1, data);
  cv::Mat picture = raw;
  // Demosaics the raw Bayer frame, in GB order, into a three-channel BGR picture.
  if (o.count("--colour") || o.count("--color")) cv::cvtColor(raw, picture, cv::COLOR_BayerGB2BGR);
  bool written = false;
  // imwrite can throw, for example on an extension it cannot encode. The exception is treated as a
  // failed write so the handles are still freed below.
  try {
    written = cv::imwrite(positional[0], picture);
  } catch (const cv::Exception&) {
    written = false;
  }
  DFImageFree(image);
  DFDeviceFree(dev);
  if (!written) {
    std::cerr << "vidora-sim: cannot write " << positional[0] << "\n";
    return kFailed;
  }
  std::cout << positional[0] << ": " << width << " x " << height << "\n";
  return 0;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) Bad("no command given");
  const std::string& cmd = args[0];
  auto noArgs = [&] {
    if (args.size() != 1) Bad(cmd + " takes no arguments");
  };
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    std::cout << kHelp;
    return 0;
  }
  if (cmd == "plug" || cmd == "unplug") {
    noArgs();
    StateEdit edit;
    // plugCount grows only when the camera goes from unplugged to plugged, so running plug twice
    // counts once.
    if (cmd == "plug" && !edit.State().plugged) edit.State().plugCount++;
    edit.State().plugged = cmd == "plug";
    edit.Save();
    return 0;
  }
  if (cmd == "arm") {
    if (args.size() != 2 || (args[1] != "open" && args[1] != "closed"))
      Bad("arm needs open or closed");
    StateEdit edit;
    edit.State().armClosed = args[1] == "closed";
    edit.Save();
    return 0;
  }
  if (cmd == "reset") {
    noArgs();
    StateEdit edit;
    // Everything returns to the defaults except the plug count, which is carried over and raised
    // by one.
    const uint32_t plugs = edit.State().plugCount;
    edit.State() = dfpd::SimState{};
    edit.State().plugCount = plugs + 1;
    edit.Save();
    return 0;
  }
  if (cmd == "camera") return Camera(args);
  if (cmd == "board") return Board(args);
  if (cmd == "scene") return Scene(args);
  if (cmd == "light") return Light(args);
  if (cmd == "prop") return PropCommand(args);
  if (cmd == "shadow") return ShadowCommand(args);
  if (cmd == "fault") return Fault(args);
  // The comma operator runs noArgs first. It throws on extra arguments; otherwise the command's
  // result is returned.
  if (cmd == "status") return noArgs(), Status();
  if (cmd == "truth") return noArgs(), Truth();
  if (cmd == "grab") return Grab(args);
  // Bad never returns, so no return statement is needed after it.
  Bad("unknown command \"" + cmd + "\"");
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is dropped, so args[0] is the command.
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return Run(args);
  } catch (const UsageError& e) {
    std::cerr << "vidora-sim: " << e.message << "\n(vidora-sim help lists the commands)\n";
    return kUsage;
  } catch (const std::exception& e) {
    std::cerr << "vidora-sim: " << e.what() << "\n";
    return kFailed;
  }
}
