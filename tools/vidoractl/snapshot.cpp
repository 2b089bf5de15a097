// Taking a snapshot as a client does: the command record through SetVidoraServiceSnapshot, the
// picture from the full-image section, then ReleaseSnapshot.
#include "snapshot.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "picture_files.h"
#include "platform/section_identity.h"
#include "platform/shared_memory.h"
#include "service/VidoraClient.h"

namespace vidoractl {

namespace {

// Exit codes for TakeSnapshot; any other code it returns comes unchanged from `check`.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
// The connection status that counts as a connected camera; any other value stops the snapshot
// before a command is sent.
constexpr std::int32_t kConnected = 3;
// The result record must carry this kind, or the picture is refused below.
constexpr std::int32_t kResultKindSnapshot = 8;
constexpr const char* kFullImageSection = "Global\\vidora_FullImage";
constexpr const char* kCompressedSection = "Global\\vidora_CompressedImage";
// A 400 dpi snapshot on a loaded machine takes far longer than the bus's 25 s default.
constexpr std::chrono::minutes kSnapshotCallLimit{3};

// Wall time since `since` in seconds as a fraction, so 1500 ms prints as 1.50.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Mode 1 is colour, 2 is grey, and every other value reads as black and white, which matches the 3
// that --bw sets.
const char* ModeName(int colourMode) {
  return colourMode == 1 ? "colour" : (colourMode == 2 ? "grey" : "black and white");
}

// The encoded copy of the last snapshot, empty when there is none or it is unreadable.
std::vector<std::uint8_t> CompressedCopy() {
  auto section = platform::SharedMemorySection::Open(
      kCompressedSection, platform::SharedMemorySection::Mode::kReadOnly);
  // The section starts with a 4-byte native-order length, so anything shorter holds no copy.
  if (!section || section->Size() < 4) return {};
  const auto* data = static_cast<const std::uint8_t*>(section->Data());
  std::int32_t length = 0;
  std::memcpy(&length, data, 4);
  // The length must be positive and fit behind the header: a 1000-byte section allows at most 996
  // encoded bytes.
  if (length <= 0 || static_cast<std::size_t>(length) > section->Size() - 4) return {};
  return {data + 4, data + 4 + length};
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes,
               std::string& error) {
  // The bytes go to path + ".part" first and are renamed over the target only after a full write
  // and a clean close.
  const std::string temporary = path + ".part";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  bool ok = file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (file != nullptr && std::fclose(file) != 0) ok = false;
  if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    // The message uses errno from whichever step failed first: open, write, close or rename.
    error = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
  }
  return ok;
}

}  // namespace

int TakeSnapshot(service::VidoraClient& client, const SnapshotOptions& options,
                 const CallCheck& check) {
  // Progress goes where it does not mix with the JSON record.
  std::FILE* progress = options.json ? stderr : stdout;
  // INT32_MIN is a sentinel: a call that succeeds but leaves it untouched means the driver is
  // stopped or suspended, not that a camera is missing.
  std::int32_t connection = INT32_MIN;
  if (const int rc = check("GetConnectionStatus", client.GetConnectionStatus(&connection));
      rc != kExitOk) {
    return rc;
  }
  if (connection == INT32_MIN) {
    std::fprintf(stderr,
                 "vidoractl: snapshot: the driver is not available (stopped or "
                 "suspended)\n");
    return kExitFailed;
  }
  if (connection != kConnected) {
    std::fprintf(stderr, "vidoractl: snapshot: no camera connected (connection status %d)\n",
                 connection);
    return kExitFailed;
  }
  if (options.autoCrop) {
    // The cut follows the page the preview has found; without one the whole area comes.
    std::vector<std::uint8_t> statusBytes;
    // A failed status call or an unreadable status is ignored here, because the note is only
    // advisory and the snapshot goes on either way.
    if (client.GetVidoraServiceStatus(&statusBytes) == service::S_OK) {
      const auto status = core::UnpackStatus(statusBytes);
      if (status && status->DetectionFlag != 1) {
        std::fprintf(progress,
                     "note: the preview has found no page yet; the whole area is "
                     "delivered uncut\n");
      }
    }
  }
  // The longer limit is set before the barcode configuration and every snapshot call, so all of
  // them get up to three minutes.
  client.SetCallTimeout(kSnapshotCallLimit);
  if (options.barcodes) {
    std::int32_t commandResult = 0;
    if (const int rc =
            check("SetJsonCommand",
                  client.SetJsonCommand(BarcodeConfigurationText(options), &commandResult));
        rc != kExitOk) {
      return rc;
    }
  }

  // The section's identity before the calls is compared with the one after them; if nothing
  // changed, the service published no new picture.
  const std::optional<platform::SectionIdentity> before =
      platform::IdentityOfSection(kFullImageSection);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> resultBytes;
  struct Step {
    int phase;
    const char* what;
  };
  // With --phases the command is sent three times, with phase 2, 3 and 4, each call overwriting
  // `resultBytes`, so only the last call's record is used; otherwise one call goes with phase 1.
  const std::vector<Step> steps =
      options.phases ? std::vector<Step>{{2, "phase 1/3: exposing and reading the frame"},
                                         {3, "phase 2/3: converting and correcting the geometry"},
                                         {4, "phase 3/3: processing and publishing"}}
                     : std::vector<Step>{{1, "snapshot"}};
  for (const Step& step : steps) {
    std::fprintf(progress, "%s ...", step.what);
    std::fflush(progress);
    const auto phaseStart = std::chrono::steady_clock::now();
    const int rc = check("SetVidoraServiceSnapshot",
                         client.SetVidoraServiceSnapshot(
                             core::Pack(SnapshotCommand(options, step.phase)), &resultBytes));
    if (rc != kExitOk) {
      std::fprintf(progress, " failed\n");
      return rc;
    }
    std::fprintf(progress, " %.2f s\n", Seconds(phaseStart));
  }

  const std::optional<core::VidoraSnapshotResult> result = core::UnpackResult(resultBytes);
  const std::optional<platform::SectionIdentity> after =
      platform::IdentityOfSection(kFullImageSection);
  // A missing record, a missing section, or a section identical to the one before all mean that no
  // new picture exists, and ReleaseSnapshot is then not called.
  if (!result || !after || after == before) {
    std::fprintf(stderr,
                 "vidoractl: snapshot: the service published no picture (the camera may have "
                 "been unplugged, or the frame could not be read; see the service log)\n");
    return kExitFailed;
  }
  // From here the published section is this snapshot's: release it on every way out.
  struct Release {
    service::VidoraClient& client;
    ~Release() { client.ReleaseSnapshot(); }
  } release{client};

  const core::VidoraSnapshotResult& r = *result;
  // Only colour has three channels. A record with Channels 0 or below is taken as not saying, and
  // only a positive mismatch is refused.
  const int channels = options.colourMode == 1 ? 3 : 1;
  if (r.ResultKind != kResultKindSnapshot || r.Width <= 0 || r.Height <= 0 || r.ImageSize <= 0 ||
      (r.Channels > 0 && r.Channels != channels)) {
    std::fprintf(stderr,
                 "vidoractl: snapshot: the result record describes no %s picture (kind %d, %d x "
                 "%d, %d bytes, %d channels)\n",
                 ModeName(options.colourMode), r.ResultKind, r.Width, r.Height, r.ImageSize,
                 r.Channels);
    return kExitFailed;
  }
  auto section = platform::SharedMemorySection::Open(
      kFullImageSection, platform::SharedMemorySection::Mode::kReadOnly);
  if (!section) {
    std::fprintf(stderr, "vidoractl: snapshot: cannot open %s: %s\n",
                 platform::SharedMemoryName(kFullImageSection).c_str(), std::strerror(errno));
    return kExitFailed;
  }
  Picture picture;
  picture.width = r.Width;
  picture.height = r.Height;
  picture.channels = channels;
  // Each row is padded up to a multiple of 4 bytes: a 1001-pixel colour row needs 3003 bytes and
  // gets 3004, and a grey one gets 1004.
  picture.stride = (static_cast<std::size_t>(r.Width) * channels + 3) & ~std::size_t{3};
  const std::size_t bytes = picture.stride * static_cast<std::size_t>(r.Height);
  // This check keeps the copy below inside the mapped section.
  if (bytes > section->Size()) {
    std::fprintf(stderr,
                 "vidoractl: snapshot: the section holds %zu bytes, a %d x %d picture needs %zu\n",
                 section->Size(), r.Width, r.Height, bytes);
    return kExitFailed;
  }
  const auto* data = static_cast<const std::uint8_t*>(section->Data());
  picture.pixels.assign(data, data + bytes);
  // The pixels were copied into the vector, so the section can be closed before the slower file
  // writing.
  section.reset();

  std::string error;
  bool written = false;
  const std::optional<FileFormat> format = FormatForPath(options.path);
  // The service encodes black and white as TIFF and the rest as JPEG. Only when the path's
  // extension names that same format are the bytes written verbatim; otherwise, or when the copy
  // is missing, the raw pixels are encoded below.
  if (options.compress) {
    // The service's own encoding is kept as it is when the file asks for its format.
    const FileFormat compressedFormat =
        options.colourMode == 3 ? FileFormat::kTiff : FileFormat::kJpeg;
    const std::vector<std::uint8_t> copy = CompressedCopy();
    if (copy.empty()) {
      std::fprintf(stderr, "vidoractl: snapshot: the service published no compressed copy\n");
    } else if (format == compressedFormat) {
      if (!WriteFile(options.path, copy, error)) {
        std::fprintf(stderr, "vidoractl: snapshot: %s\n", error.c_str());
        return kExitFailed;
      }
      written = true;
    }
    if (!copy.empty()) {
      std::fprintf(progress, "compressed copy: %zu bytes%s\n", copy.size(),
                   written ? " (written as it is)" : "");
    }
  }
  // Black and white (mode 3) goes to WritePicture as one-bit TIFF when the path asks for TIFF, and
  // JPEG output uses quality 90.
  if (!written && !WritePicture(options.path, picture, options.colourMode == 3, 90, error)) {
    std::fprintf(stderr, "vidoractl: snapshot: %s\n", error.c_str());
    return kExitFailed;
  }
  std::fprintf(progress, "%s: %d x %d, %s, %d dpi, %.2f s\n", options.path.c_str(), r.Width,
               r.Height, ModeName(options.colourMode), options.dpi, Seconds(start));
  if (options.barcodes) {
    // The service hands its reading out once: this call takes it.
    std::string text;
    std::int32_t infoResult = 0;
    client.GetJsonInformation("BarcodeResult", &text, &infoResult);
    const std::vector<std::string> lines = BarcodeLines(text);
    std::fprintf(progress, "%zu barcode%s found\n", lines.size(), lines.size() == 1 ? "" : "s");
    for (const std::string& line : lines) std::fprintf(progress, "  %s\n", line.c_str());
    // In JSON mode the barcode text is merged into the result record: valid JSON is kept as JSON,
    // anything else as a string, and empty text as null. That makes one record on stdout.
    if (options.json) {
      auto record = nlohmann::ordered_json::parse(ResultJson(r));
      auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
      if (parsed.is_discarded()) {
        parsed = text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
      }
      record["BarcodeResult"] = parsed;
      std::printf("%s\n", record.dump().c_str());
      return kExitOk;
    }
  }
  // Without barcodes the result record is printed as it is.
  if (options.json) std::printf("%s\n", ResultJson(r).c_str());
  return kExitOk;
}

}  // namespace vidoractl
