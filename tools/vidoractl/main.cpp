// vidoractl: command-line client of the document camera service.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include "core/service_records.h"
#include "picture_files.h"
#include "service/PreviewReader.h"
#include "service/VidoraClient.h"
#include "service/bus_names.h"
#include "snapshot.h"
#include "snapshot_options.h"

namespace {

using service::HRESULT;
using service::VidoraClient;

// Process exit codes, matching the list at the end of the help text. Every Session method and
// Usage returns one of them, and main exits with the first one that is not kExitOk.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;
// Each out-parameter starts at INT32_MIN, so an output the service never wrote can be told apart
// from a written value. Value prints it as "-". A reply that really is INT32_MIN would also print
// as "-".
constexpr std::int32_t kUnset = INT32_MIN;

// OnInterrupt sets this on SIGINT or SIGTERM. Watch polls it between its 100 ms sleeps, so the
// handler only stores a flag and the loop ends on its own.
std::atomic<bool> interrupted{false};

// main prints this when any argument is --help or -h and exits with 0, unless an earlier unknown
// option has already ended the run with a usage error.
void PrintHelp() {
  std::printf(
      "usage: vidoractl [--system|--session] COMMAND [ARGS] [COMMAND [ARGS]...]\n"
      "\n"
      "Commands run in order on one connection, so \"register play watch\" shows the\n"
      "service as a registered, playing client sees it.\n"
      "\n"
      "  status [--json]      connection, arm, stream, counters, camera details; with\n"
      "                       --json the decoded status record as one JSON object, with\n"
      "                       \"corners\" and the multi-document \"documents\" of a preview\n"
      "                       result (asking for it empties the service's status history)\n"
      "  preview OUT [--kind color|gray|bw] [--large] [--compressed]\n"
      "                       the front preview picture into the PNG file OUT; --compressed\n"
      "                       reads and decodes the compressed copy\n"
      "  command KEY=VALUE... send a command record with the named fields set (e.g.\n"
      "                       AutoCrop=1 CapturePreview=1); a preview result is printed as JSON\n"
      "  register             register this client\n"
      "  play | pause         start or stop full-rate previews for this client\n"
      "  laser on|off|retrigger\n"
      "  led on|off\n"
      "  brightness N|auto    N in 0..27, or automatic brightness\n"
      "  reset-camera STYLE   100, 101, 200, 201, 400 or 401\n"
      "  calibrate            take new calibration values\n"
      "  start-driver | stop-driver\n"
      "  stop-service         end the service\n"
      "  watch [--outline PNG] a status line twice a second until Ctrl-C; with --outline\n"
      "                       also the colour preview with the detected document's outline\n"
      "                       written to PNG about once a second (replaced in one step)\n"
      "  json TEXT            send a JSON command, e.g. '{\"cmd\":\"resume\"}'; prints its result\n"
      "                       code (\"-\" when the service wrote none)\n"
      "  info NAME            print the JSON information NAME (LastConnectionInformation,\n"
      "                       ServiceSettings, BarcodeResult, BrightnessInformation)\n"
      "  monitor OUT.png      save the histogram monitor's current picture\n"
      "  snapshot OUT [--color|--gray|--bw] [--dpi 100|200|300|400] [--contrast 0..100]\n"
      "           [--filter -1..3] [--autocrop] [--select L,T,R,B] [--compress] [--phases]\n"
      "           [--barcodes] [--barcode-types NAME,...] [--barcode-region L,T,R,B] [--json]\n"
      "                       take a snapshot and write the delivered picture to OUT (.png,\n"
      "                       .jpg, .tif; black and white into .tif as CCITT G4); colour at\n"
      "                       300 dpi unless told; --select in thousandths of the preview;\n"
      "                       --compress also asks for the service's compressed copy and\n"
      "                       keeps it when OUT has its format (.jpg, or .tif for --bw);\n"
      "                       --phases runs the three phases one call each with progress;\n"
      "                       --json prints the snapshot result record;\n"
      "                       --barcodes sets the service's barcode configuration (every\n"
      "                       type the reader knows over the whole picture, or the types\n"
      "                       and region, in percent, given) and prints the codes read\n"
      "\n"
      "The bus is $VIDORA_BUS (session|system) unless given; otherwise the system bus\n"
      "when the service is there, else the session bus.\n"
      "Exit codes: 0 done, 1 the service refused or failed, 2 usage, 3 service not reachable.\n");
}

// Formats the code as eight upper-case hex digits, for example 0x80004005. The cast to unsigned
// keeps a negative HRESULT from printing with a sign.
std::string HrText(HRESULT hr) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// Value(12) gives "12" and Value(kUnset) gives "-".
std::string Value(std::int32_t value) { return value == kUnset ? "-" : std::to_string(value); }

// Runs commands over one VidoraClient, which it holds by reference, so the client must outlive the
// session. Every public method returns an exit code, and Check turns each HRESULT into one.
class Session {
 public:
  explicit Session(VidoraClient& client) : client_(client) {}

  // Reports a failed call; returns the exit code for it.
  // Prints the command's result code ("-" when the service wrote none); negative codes fail.
  int JsonCommand(const std::string& text) {
    // The result starts unset, so a command the service gave no result code for prints "-" and
    // still succeeds.
    std::int32_t result = kUnset;
    if (const int rc = Check("SetJsonCommand", client_.SetJsonCommand(text, &result));
        rc != kExitOk)
      return rc;
    std::printf("%s\n", Value(result).c_str());
    // A result of -3 gives kExitFailed, while 0, a positive value or an unwritten result gives
    // kExitOk.
    return result != kUnset && result < 0 ? kExitFailed : kExitOk;
  }

  // Prints the reply text; fails when the service wrote none or reported a negative result.
  int JsonInformation(const std::string& key) {
    std::int32_t result = kUnset;
    std::string reply = "\x01";  // no reply text holds this byte: it shows an unwritten reply
    if (const int rc =
            Check("GetJsonInformation", client_.GetJsonInformation(key, &reply, &result));
        rc != kExitOk) {
      return rc;
    }
    // A reply still equal to the marker means the service left the text untouched, so nothing is
    // printed.
    const bool written = reply != "\x01";
    if (written) std::printf("%s\n", reply.c_str());
    // Two cases fail: a missing reply, and a written reply with a negative result. The message
    // tells them apart by whether text was written.
    if (!written || (result != kUnset && result < 0)) {
      std::fprintf(stderr, "vidoractl: info %s: %s (result %s)\n", key.c_str(),
                   written ? "nothing to report" : "not answered (unknown key or driver down)",
                   Value(result).c_str());
      return kExitFailed;
    }
    return kExitOk;
  }

  // The PNG bytes from the service are written to the file exactly as delivered, without decoding
  // or checking them.
  int MonitorPicture(const std::string& path) {
    std::vector<std::uint8_t> png;
    if (const int rc = Check("GetPicture", client_.GetMonitorPicture(&png)); rc != kExitOk)
      return rc;
    // A successful call with an empty picture still counts as a failure, so no empty file is
    // created.
    if (png.empty()) {
      std::fprintf(stderr, "vidoractl: monitor: the service sent no picture\n");
      return kExitFailed;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    // ok is false both when the file cannot be opened and when fewer bytes were written than the
    // picture holds.
    const bool ok = file != nullptr && std::fwrite(png.data(), 1, png.size(), file) == png.size();
    // A failing fclose means buffered bytes may not have reached the file, so the result is
    // kExitFailed even though fwrite succeeded.
    if (file != nullptr && std::fclose(file) != 0) return kExitFailed;
    if (!ok) {
      std::fprintf(stderr, "vidoractl: monitor: cannot write %s\n", path.c_str());
      return kExitFailed;
    }
    return kExitOk;
  }

  // An unreachable server and a bus-policy denial both give kExitUnreachable. S_FALSE and every
  // other non-S_OK code give kExitFailed. Only the unreachable case and the generic case add the
  // client's LastError text; the generic case also prints the hex code.
  int Check(const char* what, HRESULT hr) {
    if (hr == service::S_OK) return kExitOk;
    if (hr == service::RPC_E_SERVER_UNAVAILABLE) {
      std::fprintf(stderr, "vidoractl: %s: the service is not reachable (%s)\n", what,
                   client_.LastError().c_str());
      return kExitUnreachable;
    }
    if (hr == service::E_ACCESSDENIED) {
      std::fprintf(stderr, "vidoractl: %s: access denied by the bus policy\n", what);
      return kExitUnreachable;
    }
    if (hr == service::S_FALSE) {
      std::fprintf(stderr, "vidoractl: %s: rejected by the service\n", what);
      return kExitFailed;
    }
    std::fprintf(stderr, "vidoractl: %s failed: %s%s%s\n", what, HrText(hr).c_str(),
                 client_.LastError().empty() ? "" : " ", client_.LastError().c_str());
    return kExitFailed;
  }

  // Four calls run in sequence and the first failure returns at once. The lines are printed only
  // after all of them succeed, so a failure never leaves a half-printed report.
  int Status() {
    std::int32_t device = kUnset, clients = kUnset, connection = kUnset, arm = kUnset,
                 stream = kUnset, frames = kUnset, bad = kUnset, type = kUnset;
    int rc = Check("GetServiceStatus2", client_.GetServiceStatus2(&device, &clients, &connection,
                                                                  &arm, &stream, &frames, &bad));
    if (rc != kExitOk) return rc;
    std::uint32_t productId = 0, firmware = 0, serial = 0;
    bool detailsWritten = false;
    {
      // The three details are preset to UINT32_MAX. If productId still holds that value after a
      // successful call, the service wrote nothing and the camera line shows "-".
      std::uint32_t sentinel = UINT32_MAX;
      productId = firmware = serial = sentinel;
      rc = Check("GetCameraDetails", client_.GetCameraDetails(&productId, &firmware, &serial));
      if (rc != kExitOk) return rc;
      detailsWritten = productId != sentinel;
    }
    std::string serialText;
    rc = Check("GetSerialNumberString", client_.GetSerialNumberString(&serialText));
    if (rc != kExitOk) return rc;
    rc = Check("GetCamType", client_.GetCamType(&type));
    if (rc != kExitOk) return rc;

    // An unwritten connection value means the driver is unavailable. A value of -1 means it was
    // not started, and any other value is shown as running.
    if (connection == kUnset) {
      std::printf("driver:        not available (stopped or suspended)\n");
    } else {
      std::printf("driver:        %s\n", connection == -1 ? "not started" : "running");
    }
    std::printf("connection:    %s\n", Value(connection).c_str());
    // Only arm value 1 reads as closed; any other written value reads as open.
    std::printf("arm:           %s\n", arm == kUnset ? "-" : (arm == 1 ? "closed" : "open"));
    std::printf("stream:        %s\n", Value(stream).c_str());
    std::printf("frames:        %s (bad %s)\n", Value(frames).c_str(), Value(bad).c_str());
    std::printf("clients:       %s\n", Value(clients).c_str());
    std::printf("device:        %s\n", Value(device).c_str());
    if (detailsWritten) {
      std::printf("camera:        product %u, firmware %u, serial %u\n", productId, firmware,
                  serial);
    } else {
      std::printf("camera:        -\n");
    }
    std::printf("serial string: %s\n", serialText.empty() ? "-" : serialText.c_str());
    std::printf("camera type:   %s\n", Value(type).c_str());
    return kExitOk;
  }

  // The record must both unpack and be exactly kStatusRecordBytes long. Any other length is an
  // error even if UnpackStatus accepted it.
  int StatusJson() {
    std::vector<std::uint8_t> bytes;
    int rc = Check("GetVidoraServiceStatus", client_.GetVidoraServiceStatus(&bytes));
    if (rc != kExitOk) return rc;
    auto status = core::UnpackStatus(bytes);
    if (!status || bytes.size() != core::kStatusRecordBytes) {
      std::fprintf(stderr, "vidoractl: the status record has %zu bytes, not %zu\n", bytes.size(),
                   core::kStatusRecordBytes);
      return kExitFailed;
    }
    nlohmann::ordered_json out;
    // Each numeric field is read through its pointer to member and stored under its own name.
    // ordered_json keeps the order that NumericFields yields.
    for (const auto& field : core::VidoraServiceStatus::NumericFields()) {
      out[std::string(field.name)] = (*status).*field.member;
    }
    out["SnapshotValues"] = status->SnapshotValues;
    out["SerialNumberString"] = status->SerialNumberString;
    out["LastConnectedSerialNumberString"] = status->LastConnectedSerialNumberString;
    // "corners" becomes four [x, y] pairs in corner order, for example
    // [[10,20],[300,20],[300,400],[10,400]].
    out["corners"] = {{status->Corner1X, status->Corner1Y},
                      {status->Corner2X, status->Corner2Y},
                      {status->Corner3X, status->Corner3Y},
                      {status->Corner4X, status->Corner4Y}};
    // The documents travel only in a preview result.
    core::VidoraServiceCommand ask;
    // Only CapturePreview is set on an otherwise default record. This is the second service call,
    // so the status fields above come from before the preview request.
    ask.CapturePreview = 1;
    std::vector<std::uint8_t> resultBytes;
    rc = Check("SetVidoraServiceCommand",
               client_.SetVidoraServiceCommand(core::Pack(ask), &resultBytes));
    if (rc != kExitOk) return rc;
    nlohmann::ordered_json documents = nlohmann::ordered_json::array();
    // A result that does not unpack leaves "documents" as an empty array rather than failing the
    // command.
    if (auto result = core::UnpackResult(resultBytes))
      documents = vidoractl::DocumentsJson(*result);
    out["documents"] = documents;
    std::printf("%s\n", out.dump().c_str());
    return kExitOk;
  }

  int Command(const std::vector<std::pair<std::string, std::int32_t>>& fields) {
    core::VidoraServiceCommand command;
    // main has already checked every name against a probe record, so SetField is not checked here.
    for (const auto& [name, value] : fields) command.SetField(name, value);
    std::vector<std::uint8_t> resultBytes;
    const int rc = Check("SetVidoraServiceCommand",
                         client_.SetVidoraServiceCommand(core::Pack(command), &resultBytes));
    if (rc != kExitOk) return rc;
    // Both an empty reply and one that does not unpack count as success and print nothing.
    if (resultBytes.empty()) return kExitOk;
    auto result = core::UnpackResult(resultBytes);
    if (!result) return kExitOk;
    std::printf("%s\n", vidoractl::ResultJson(*result).c_str());
    return kExitOk;
  }

  int Preview(const std::string& path, service::PreviewKind kind, bool large, bool compressed) {
    service::PreviewReader reader(client_);
    service::PreviewCopy copy;
    const HRESULT hr = reader.CopyFront(kind, large, compressed, &copy);
    // S_FALSE and E_FAIL are reported with the reader's own error text. Any other failing code
    // goes through Check under the name GetPreviewFrameExt.
    if (hr == service::S_FALSE || hr == service::E_FAIL) {
      std::fprintf(stderr, "vidoractl: preview: %s\n", reader.LastError().c_str());
      return kExitFailed;
    }
    if (int rc = Check("GetPreviewFrameExt", hr); rc != kExitOk) return rc;
    vidoractl::Picture picture;
    std::string error;
    if (compressed) {
      if (copy.bytes.empty()) {
        std::fprintf(stderr,
                     "vidoractl: preview: no compressed copy in %s (send "
                     "SharedMemCompressedBitmaps=1 first)\n",
                     copy.sectionName.c_str());
        return kExitFailed;
      }
      // DecodeCompressed tells JPEG from TIFF by their first bytes and fills picture with its own
      // size and channel count.
      if (!vidoractl::DecodeCompressed(copy.bytes, picture, error)) {
        std::fprintf(stderr, "vidoractl: preview: the compressed copy in %s does not decode: %s\n",
                     copy.sectionName.c_str(), error.c_str());
        return kExitFailed;
      }
    } else {
      // The plain copy is taken as three channels in the copy's stride. WritePng writes
      // three-channel rows as BGR. The pixel bytes are moved, so copy.bytes is not used after
      // this.
      picture.width = copy.width;
      picture.height = copy.height;
      picture.channels = 3;
      picture.stride = copy.stride;
      picture.pixels = std::move(copy.bytes);
    }
    if (!vidoractl::WritePng(path, picture, error)) {
      std::fprintf(stderr, "vidoractl: preview: %s\n", error.c_str());
      return kExitFailed;
    }
    // The size printed comes from picture, which for a compressed copy is the decoded size.
    std::printf("%s: frame %d from %s, %d x %d\n", path.c_str(), copy.frameId,
                copy.sectionName.c_str(), picture.width, picture.height);
    return kExitOk;
  }

  // Each round takes about 500 ms, and the outline is written on even rounds, so roughly once a
  // second. The loop ends with kExitOk on an interrupt, or with Check's code when the status call
  // fails.
  int Watch(const std::string& outline) {
    // On a terminal one line is redrawn in place with a carriage return and an erase-line escape.
    // Otherwise every round prints its own line.
    const bool tty = isatty(STDOUT_FILENO) != 0;
    if (!outline.empty()) std::printf("preview with the detected outline: %s\n", outline.c_str());
    for (int round = 0; !interrupted; ++round) {
      if (!outline.empty() && round % 2 == 0) WriteOutlinePicture(outline);
      std::int32_t clients = kUnset, connection = kUnset, arm = kUnset, stream = kUnset,
                   frames = kUnset, bad = kUnset, brightness = kUnset, laser = kUnset, led = kUnset;
      const HRESULT hr =
          client_.GetServiceStatus(&clients, &connection, &arm, &stream, &frames, &bad);
      if (int rc = Check("GetServiceStatus", hr); rc != kExitOk) {
        // The newline ends the redrawn line before the error message, so the message is not
        // printed over it.
        if (tty) std::printf("\n");
        return rc;
      }
      // These return codes are ignored. A value that any of these calls leaves unwritten shows as
      // "-" in the line.
      client_.GetBrightness(&brightness);
      client_.GetLaserStatus(&laser);
      client_.GetLEDStatus(&led);
      std::string line = "connection " + Value(connection) + " | arm " +
                         (arm == kUnset ? "-" : (arm == 1 ? "closed" : "open")) + " | stream " +
                         Value(stream) + " | frames " + Value(frames) + " | bad " + Value(bad) +
                         " | clients " + Value(clients) + " | brightness " + Value(brightness) +
                         " | laser " + Value(laser) + " | LED " + Value(led);
      if (connection == kUnset) line += " | driver not available";
      if (tty) {
        std::printf("\r\033[K%s", line.c_str());
      } else {
        std::printf("%s\n", line.c_str());
      }
      std::fflush(stdout);
      // Five 100 ms sleeps instead of one 500 ms sleep let an interrupt end the loop within about
      // 100 ms.
      for (int step = 0; step < 5 && !interrupted; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    // Ends the last redrawn line so the shell prompt starts on a new line.
    if (tty) std::printf("\n");
    return kExitOk;
  }

 private:
  // The front colour preview with the corners of the status record joined (green for a valid
  // frame, yellow otherwise), written beside the target and renamed over it so that a viewer
  // never reads half a file. Failures are left for the next round.
  void WriteOutlinePicture(const std::string& path) {
    // Nothing is drawn or written when the copy fails or is empty; the next even round tries
    // again.
    service::PreviewReader reader(client_);
    service::PreviewCopy copy;
    if (reader.CopyFront(service::PreviewKind::kColour, false, false, &copy) != service::S_OK ||
        copy.width <= 0 || copy.height <= 0 || copy.bytes.empty()) {
      return;
    }
    vidoractl::Picture picture;
    picture.width = copy.width;
    picture.height = copy.height;
    picture.channels = 3;
    picture.stride = copy.stride;
    picture.pixels = std::move(copy.bytes);
    std::vector<std::uint8_t> bytes;
    if (client_.GetVidoraServiceStatus(&bytes) == service::S_OK) {
      if (auto status = core::UnpackStatus(bytes)) {
        const int x[4] = {status->Corner1X, status->Corner2X, status->Corner3X, status->Corner4X};
        const int y[4] = {status->Corner1Y, status->Corner2Y, status->Corner3Y, status->Corner4Y};
        // Corners are drawn only when at least one object was detected and at least one X
        // coordinate is above zero, so an all-zero corner set is skipped.
        const bool found = status->DetectedObjectCount > 0 &&
                           std::any_of(std::begin(x), std::end(x), [](int v) { return v > 0; });
        // The colours are in blue-green-red order like the pixels, so {0, 210, 230} is red 230,
        // green 210, blue 0.
        const std::uint8_t green[3] = {40, 200, 40}, yellow[3] = {0, 210, 230};
        if (found) {
          // (i + 1) % 4 joins the fourth corner back to the first, giving a closed four-sided
          // outline three pixels thick.
          for (int i = 0; i < 4; ++i) {
            vidoractl::DrawLine(picture, x[i], y[i], x[(i + 1) % 4], y[(i + 1) % 4], 3,
                                status->ValidFrame == 1 ? green : yellow);
          }
        }
      }
    }
    // The rename result is not examined; a failed round simply leaves the previous file in place.
    const std::string temporary = path + ".part";
    std::string error;
    if (vidoractl::WritePng(temporary, picture, error)) {
      std::rename(temporary.c_str(), path.c_str());
    } else {
      std::remove(temporary.c_str());
    }
  }

  VidoraClient& client_;
};

// Only stores the flag, which is all the handler needs to do; Watch does the rest from its loop.
void OnInterrupt(int) { interrupted = true; }

// Every argument error returns through here with exit code 2, before any connection to the service
// is made.
int Usage(const std::string& message) {
  std::fprintf(stderr, "vidoractl: %s\n(try vidoractl --help)\n", message.c_str());
  return kExitUsage;
}

}  // namespace

// Two passes run over the commands. The first validates every command and its arguments and stores
// the parsed values. The second connects and runs them, consuming the stored values in the same
// order. Both passes must therefore skip exactly the same arguments.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  service::BusChoice bus = service::BusChoice::kAuto;
  std::vector<std::string> commands;
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return kExitOk;
    }
    // --system and --session are taken as the bus choice wherever they appear, even after a
    // command, and they never reach the command list.
    if (arg == "--system") {
      bus = service::BusChoice::kSystem;
    } else if (arg == "--session") {
      bus = service::BusChoice::kSession;
    } else if (arg.rfind("--", 0) == 0 && commands.empty()) {
      return Usage("unknown option " + arg);
    } else {
      commands.push_back(arg);  // options after a command belong to it
    }
  }
  // With only bus options or no arguments at all, the run ends with a usage error.
  if (commands.empty()) return Usage("no command given");

  // Check the whole line before touching the service.
  struct PreviewRequest {
    std::string path;
    service::PreviewKind kind = service::PreviewKind::kColour;
    bool large = false;
    bool compressed = false;
  };
  // The vectors below hold one entry per occurrence of their command. The second pass reads them
  // with its own counters.
  std::vector<PreviewRequest> previews;  // in command order
  // One list of name and value pairs for each "command".
  std::vector<std::vector<std::pair<std::string, std::int32_t>>> records;
  // One flag for each "status", true when --json was given.
  std::vector<bool> jsonStatus;
  // The count is how many arguments after "snapshot" its parse consumed, so the second pass can
  // skip them.
  std::vector<std::pair<vidoractl::SnapshotOptions, std::size_t>> snapshots;  // with arg count
  const auto isOption = [](const std::string& text) { return text.rfind("--", 0) == 0; };
  const auto isField = [](const std::string& text) { return text.find('=') != std::string::npos; };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string& c = commands[i];
    // Advances i and returns the following argument, or returns nullptr without advancing when
    // none is left.
    auto next = [&]() -> const std::string* {
      return i + 1 < commands.size() ? &commands[++i] : nullptr;
    };
    std::int32_t number = 0;
    if (c == "status") {
      bool json = false;
      // --json is the only status option; any other "--" argument right after status is rejected.
      while (i + 1 < commands.size() && isOption(commands[i + 1])) {
        if (commands[++i] != "--json") return Usage("unknown status option " + commands[i]);
        json = true;
      }
      jsonStatus.push_back(json);
    } else if (c == "preview") {
      const std::string* path = next();
      if (!path || isOption(*path)) return Usage("preview needs an output file");
      PreviewRequest request;
      request.path = *path;
      while (i + 1 < commands.size() && isOption(commands[i + 1])) {
        const std::string& option = commands[++i];
        if (option == "--large") {
          request.large = true;
        } else if (option == "--compressed") {
          request.compressed = true;
        } else if (option == "--kind") {
          const std::string* kind = next();
          if (kind && *kind == "color") {
            request.kind = service::PreviewKind::kColour;
          } else if (kind && *kind == "gray") {
            request.kind = service::PreviewKind::kGray;
          } else if (kind && *kind == "bw") {
            request.kind = service::PreviewKind::kBlackWhite;
          } else {
            return Usage("--kind needs color, gray or bw");
          }
        } else {
          return Usage("unknown preview option " + option);
        }
      }
      // Checked after all options, so the order of --large and --compressed does not matter.
      if (request.large && request.compressed) {
        return Usage("large previews have no compressed copy");
      }
      previews.push_back(request);
    } else if (c == "command") {
      std::vector<std::pair<std::string, std::int32_t>> fields;
      // Fields are taken for as long as the next argument contains '='. For example, "AutoCrop=1"
      // gives the name AutoCrop and the value 1.
      while (i + 1 < commands.size() && isField(commands[i + 1])) {
        const std::string& field = commands[++i];
        const std::string name = field.substr(0, field.find('='));
        const std::string value = field.substr(field.find('=') + 1);
        // A throwaway record checks that the name is known before its value is parsed.
        core::VidoraServiceCommand probe;
        if (!probe.SetField(name, 0)) return Usage("command: unknown field " + name);
        if (!vidoractl::ParseInt(value, number))
          return Usage("command: " + name + " needs a number");
        fields.emplace_back(name, number);
      }
      if (fields.empty()) return Usage("command needs at least one KEY=VALUE");
      records.push_back(std::move(fields));
    } else if (c == "register" || c == "play" || c == "pause" || c == "calibrate" ||
               c == "start-driver" || c == "stop-driver" || c == "stop-service") {
      // These commands take no arguments, so there is nothing to check or store.
      continue;
    } else if (c == "watch") {
      // The path itself is read again in the second pass. Here it only has to exist and must not
      // look like an option.
      if (i + 1 < commands.size() && commands[i + 1] == "--outline") {
        ++i;
        const std::string* path = next();
        if (!path || isOption(*path)) return Usage("watch --outline needs an output file");
      }
    } else if (c == "laser") {
      const std::string* v = next();
      if (!v || (*v != "on" && *v != "off" && *v != "retrigger"))
        return Usage("laser needs on, off or retrigger");
    } else if (c == "led") {
      const std::string* v = next();
      if (!v || (*v != "on" && *v != "off")) return Usage("led needs on or off");
    } else if (c == "brightness") {
      const std::string* v = next();
      // The 0..27 range in the help is not checked here; any integer is accepted.
      if (!v || (*v != "auto" && !vidoractl::ParseInt(*v, number)))
        return Usage("brightness needs a number or auto");
    } else if (c == "reset-camera") {
      const std::string* v = next();
      // Any integer passes; the style numbers listed in the help are not enforced.
      if (!v || !vidoractl::ParseInt(*v, number)) return Usage("reset-camera needs a style number");
    } else if (c == "json" || c == "info" || c == "monitor") {
      // These take exactly one argument of any text, even one starting with "--".
      if (!next()) return Usage(c + " needs an argument");
    } else if (c == "snapshot") {
      // i - first later gives the number of arguments the snapshot consumed, the path included.
      const std::size_t first = i;
      const std::string* path = next();
      if (!path || isOption(*path)) return Usage("snapshot needs an output file");
      vidoractl::SnapshotOptions options;
      options.path = *path;
      if (!vidoractl::FormatForPath(options.path)) {
        return Usage("snapshot: unknown picture format for " + options.path +
                     " (use .png, .jpg or .tif)");
      }
      vidoractl::SnapshotOptionSet allowed;
      allowed.phases = true;
      // A returned error text ends the run. Otherwise i is left on the last argument taken, which
      // the count below relies on.
      if (auto error = vidoractl::ParseSnapshotOptions(commands, i, allowed, options)) {
        return Usage("snapshot: " + *error);
      }
      snapshots.emplace_back(options, i - first);
    } else {
      return Usage("unknown command " + c);
    }
  }

  // Connecting only after the whole line was checked means a usage error never reaches the
  // service.
  VidoraClient client(bus);
  if (!client.Connected()) {
    std::fprintf(stderr, "vidoractl: %s\n", client.LastError().c_str());
    return kExitUnreachable;
  }
  // A connected bus can still lack the service: its bus name then has no owner.
  if (!client.ServiceRunning()) {
    std::fprintf(stderr, "vidoractl: the service is not running (%s has no owner on the %s bus)\n",
                 service::kBusName, client.OnSystemBus() ? "system" : "session");
    return kExitUnreachable;
  }

  // The value-initialised action has no flags and an empty mask. Installing it for SIGINT and
  // SIGTERM lets Watch end its loop and return instead of the process being killed.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  Session session(client);
  std::size_t statusIndex = 0, previewIndex = 0, recordIndex = 0, snapshotIndex = 0;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::string& c = commands[i];
    int rc = kExitOk;
    if (c == "status") {
      const bool json = jsonStatus[statusIndex++];
      // A "status --json" occupies one extra argument.
      if (json) ++i;
      rc = json ? session.StatusJson() : session.Status();
    } else if (c == "preview") {
      const auto& request = previews[previewIndex++];
      // Skips the path, then each option, plus the value after --kind. For example, "preview
      // out.png --kind gray --large" skips four arguments.
      ++i;
      while (i + 1 < commands.size() && commands[i + 1].rfind("--", 0) == 0) {
        if (commands[++i] == "--kind") ++i;
      }
      rc = session.Preview(request.path, request.kind, request.large, request.compressed);
    } else if (c == "command") {
      const auto& fields = records[recordIndex++];
      // Each KEY=VALUE field was one argument.
      i += fields.size();
      rc = session.Command(fields);
    } else if (c == "register") {
      // The client registers under this process's id.
      rc = session.Check("Register", client.Register(static_cast<std::int32_t>(getpid())));
    } else if (c == "play") {
      rc = session.Check("Play", client.Play());
    } else if (c == "pause") {
      rc = session.Check("Pause", client.Pause());
    } else if (c == "laser") {
      const std::string& v = commands[++i];
      // retrigger is sent as 99, on as 1 and off as 0.
      rc = session.Check("LaserSwitch",
                         client.LaserSwitch(v == "retrigger" ? 99 : (v == "on" ? 1 : 0)));
    } else if (c == "led") {
      rc = session.Check("LEDSwitch", client.LEDSwitch(commands[++i] == "on" ? 1 : 0));
    } else if (c == "brightness") {
      const std::string& v = commands[++i];
      // 65535 is what is sent for "auto".
      std::int32_t value = 65535;
      if (v != "auto") vidoractl::ParseInt(v, value);
      rc = session.Check("SetBrightness", client.SetBrightness(value));
    } else if (c == "reset-camera") {
      std::int32_t style = 0;
      // The first pass already confirmed the argument parses, so the result is not checked here.
      vidoractl::ParseInt(commands[++i], style);
      rc = session.Check("ResetCamera", client.ResetCamera(style));
    } else if (c == "calibrate") {
      rc = session.Check("CalibrateNow", client.CalibrateNow());
    } else if (c == "start-driver") {
      rc = session.Check("StartDriver", client.StartDriver());
    } else if (c == "stop-driver") {
      rc = session.Check("StopDriver", client.StopDriver());
    } else if (c == "stop-service") {
      rc = session.Check("StopService", client.StopService());
    } else if (c == "watch") {
      std::string outline;
      // Mirrors the first-pass check that --outline is followed by a path.
      if (i + 2 < commands.size() && commands[i + 1] == "--outline") {
        outline = commands[i + 2];
        i += 2;
      }
      rc = session.Watch(outline);
    } else if (c == "json") {
      rc = session.JsonCommand(commands[++i]);
    } else if (c == "info") {
      rc = session.JsonInformation(commands[++i]);
    } else if (c == "monitor") {
      rc = session.MonitorPicture(commands[++i]);
    } else if (c == "snapshot") {
      const auto& [options, count] = snapshots[snapshotIndex++];
      i += count;
      // TakeSnapshot reports its failures through Check, so they print and map to exit codes the
      // same way as every other command.
      rc = vidoractl::TakeSnapshot(
          client, options, [&](const char* what, HRESULT hr) { return session.Check(what, hr); });
    }
    // The first failing command ends the run; the commands after it are not executed.
    if (rc != kExitOk) return rc;
  }
  return kExitOk;
}
