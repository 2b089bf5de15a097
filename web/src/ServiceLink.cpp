// Status, preview and snapshots through the service's client library.
#include "web/ServiceLink.h"

#include <cstring>
#include <vector>

#include <unistd.h>

#include "core/picture_encoder.h"
#include "core/service_records.h"
#include "platform/log.h"
#include "platform/section_identity.h"
#include "platform/shared_memory.h"
#include "service/PreviewReader.h"
#include "service/VidoraClient.h"
#include "snapshot_options.h"
#include "web/document_encoding.h"

namespace web {

namespace {

using Clock = std::chrono::steady_clock;

// Two bus clients reach the camera service. The status client, used under statusMutex_, supplies
// camera state, preview frames and scanner identity, and state and preview answers are cached
// briefly so that frequent polling rarely reaches the service. The scan client, used under
// scanMutex_, runs snapshots with a long call limit, so status reads can go on during a capture.
// StatusClient reconnects at most once per kReconnectPause and registers again every
// kRegisterEvery. Scan requests a snapshot, checks that the shared full-image section changed
// identity, reads the pixels from it and encodes the document.
constexpr std::int32_t kConnected = 3;
// Only a result record of this kind describes a snapshot picture; Scan refuses every other kind.
constexpr std::int32_t kResultKindSnapshot = 8;
// Shared-memory section that the service writes the full snapshot picture into. Scan compares its
// identity before and after the call to tell whether a new picture was published.
constexpr const char* kFullImageSection = "Global\\vidora_FullImage";
// Answers younger than these are served again: a page polls several times a second.
constexpr auto kStateLife = std::chrono::milliseconds(150);
// Preview serves the cached JPEG while it is younger than this.
constexpr auto kPreviewLife = std::chrono::milliseconds(100);
// StatusClient registers, plays and sends the service command again once per this interval.
constexpr auto kRegisterEvery = std::chrono::seconds(5);
// Once a client exists but has lost its connection, a replacement is tried at most once per this
// pause, and calls in between get null.
constexpr auto kReconnectPause = std::chrono::seconds(1);
// A 400 dpi snapshot on a loaded machine takes far longer than the bus's 25 s default.
constexpr auto kSnapshotCallLimit = std::chrono::minutes(3);

// Camera types inside this closed range get the landscape preview size and the landscape platen.
bool IsLandscapeType(int camType) { return camType >= 7755 && camType <= 7758; }

// Builds an outcome that carries only the error text.
ScanOutcome Failure(std::string why) {
  ScanOutcome outcome;
  outcome.error = std::move(why);
  return outcome;
}

// Stable per camera: the same serial gives the same UUID, so clients recognise the scanner.
std::string NameBasedUuid(const std::string& name) {
  // Two 64-bit hashes of the name, mixed differently, supply the hex fields of the UUID.
  std::uint64_t a = 14695981039346656037ull, b = 1099511628211ull * 31;
  for (unsigned char c : name) {
    a = (a ^ c) * 1099511628211ull;
    b = (b ^ c) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
  }
  char text[40];
  // The third group starts with a fixed 4 and the fourth group has its top two bits forced to
  // binary 10, so the text reads as an RFC 4122 version-4 UUID. Its 36 characters and terminator
  // fit the 40-byte buffer.
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a >> 16 & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>((b >> 48 & 0x3fff) | 0x8000),
                static_cast<unsigned long long>(b & 0xffffffffffffull));
  return text;
}

}  // namespace

ServiceLink::ServiceLink() = default;
ServiceLink::~ServiceLink() = default;

// Returns a connected status client or null. Every caller shown holds statusMutex_, because this
// method replaces statusClient_ and updates the time stamps.
service::VidoraClient* ServiceLink::StatusClient() {
  const auto now = Clock::now();
  if (!statusClient_ || !statusClient_->Connected()) {
    if (now - lastConnect_ < kReconnectPause && statusClient_) return nullptr;
    lastConnect_ = now;
    statusClient_ = std::make_unique<service::VidoraClient>();
    if (!statusClient_->Connected()) {
      VLOG(Web, Warning) << "no bus connection: " << statusClient_->LastError();
      return nullptr;
    }
    // A zero time point makes the interval test below pass, so a fresh connection registers on
    // this same call.
    lastRegister_ = {};
  }
  if (now - lastRegister_ >= kRegisterEvery) {
    lastRegister_ = now;
    // Registering again is harmless; it makes a restarted service count this client again.
    statusClient_->Register(static_cast<std::int32_t>(::getpid()));
    statusClient_->Play();
    core::VidoraServiceCommand command;
    // Asks the service for compressed preview bitmaps in shared memory. Until they are published,
    // Preview falls back to encoding the plain picture.
    command.SharedMemCompressedBitmaps = 1;
    std::vector<std::uint8_t> ignored;
    // The reply and the result code are not used. The command is sent again at the next interval
    // anyway.
    statusClient_->SetVidoraServiceCommand(core::Pack(command), &ignored);
  }
  return statusClient_.get();
}

// Builds the state in stages and returns early with a message at the first failure.
// serviceReachable, driverAvailable and connected therefore show how far the checks got.
CameraState ServiceLink::ReadState() {
  CameraState s;
  service::VidoraClient* client = StatusClient();
  if (client == nullptr) {
    s.message = "vidora-web has no connection to the message bus";
    return s;
  }
  // INT32_MIN marks a value the service did not fill. If connection is still INT32_MIN after a
  // successful call, the driver is read as stopped.
  std::int32_t instances = INT32_MIN, connection = INT32_MIN, arm = INT32_MIN, stream = INT32_MIN,
               frames = INT32_MIN, bad = INT32_MIN;
  const service::HRESULT hr =
      client->GetServiceStatus(&instances, &connection, &arm, &stream, &frames, &bad);
  if (hr != service::S_OK) {
    s.message = "the camera service is not running";
    return s;
  }
  s.serviceReachable = true;
  if (connection == INT32_MIN) {
    s.message = "the camera service has stopped its driver (suspended or stopping)";
    return s;
  }
  s.driverAvailable = true;
  s.connected = connection == kConnected;
  s.armStatus = arm;
  s.streamRunning = stream;
  s.frameCounter = frames;
  std::vector<std::uint8_t> bytes;
  // The detailed status is optional. If it cannot be fetched or unpacked, brightness, corners,
  // found and valid keep the values of a fresh CameraState.
  if (client->GetVidoraServiceStatus(&bytes) == service::S_OK) {
    if (const auto status = core::UnpackStatus(bytes)) {
      s.brightness = status->Brightness;
      s.laser = status->LaserStatus;
      s.led = status->LEDStatus;
      s.camType = status->CamType;
      s.corners = {status->Corner1X, status->Corner1Y, status->Corner2X, status->Corner2Y,
                   status->Corner3X, status->Corner3Y, status->Corner4X, status->Corner4Y};
      bool anyCorner = false;
      // The corners count only if at least one coordinate is positive; all zeros means no outline.
      for (int v : s.corners) anyCorner = anyCorner || v > 0;
      // DetectionFlag is what the snapshot's auto-crop goes by.
      s.found =
          s.connected && status->DetectionFlag == 1 && status->DetectedObjectCount > 0 && anyCorner;
      // valid requires found, so valid never holds without a detected outline.
      s.valid = s.found && status->ValidFrame == 1;
    }
  }
  const bool landscape = IsLandscapeType(s.camType);
  // For example, a landscape type gives a 916 x 687 preview and any other type gives 687 x 916.
  s.previewWidth = landscape ? 916 : 687;
  s.previewHeight = landscape ? 687 : 916;
  // The closed-arm message appears only when a camera is connected; otherwise the not-connected
  // message is set.
  if (!s.connected) {
    s.message = "no camera connected: plug the camera in";
  } else if (s.armStatus == 1) {
    s.message = "the camera arm is closed: open it to see the document";
  }
  return s;
}

// Serves the cached state while it is younger than kStateLife. A page polling every 50 ms
// therefore reaches the service about once every three calls. ReadState runs under the lock, so
// concurrent callers wait for a single refresh.
CameraState ServiceLink::State() {
  platform::MutexLocker lock(statusMutex_);
  const auto now = Clock::now();
  if (now - stateTime_ >= kStateLife) {
    state_ = ReadState();
    stateTime_ = now;
  }
  return state_;
}

std::optional<PreviewFrame> ServiceLink::Preview(std::string& why) {
  platform::MutexLocker lock(statusMutex_);
  const auto now = Clock::now();
  // The cache is used only when it holds a JPEG and is younger than kPreviewLife.
  if (preview_.jpeg && now - previewTime_ < kPreviewLife) return preview_;
  service::VidoraClient* client = StatusClient();
  if (client == nullptr) {
    why = "vidora-web has no connection to the message bus";
    return std::nullopt;
  }
  service::PreviewReader reader(*client);
  service::PreviewCopy copy;
  // The service's own JPEG copy costs nothing to serve; the plain picture is encoded here when
  // the compressed copies are not (yet) published.
  service::HRESULT hr = reader.CopyFront(service::PreviewKind::kColour, false, true, &copy);
  std::shared_ptr<const std::string> jpeg;
  // The compressed copy is accepted only if it begins with the JPEG start-of-image bytes FF D8.
  if (hr == service::S_OK && copy.bytes.size() > 2 && copy.bytes[0] == 0xff &&
      copy.bytes[1] == 0xd8) {
    jpeg = std::make_shared<const std::string>(copy.bytes.begin(), copy.bytes.end());
  } else {
    // Reset so that fields left by the first attempt do not carry into the second.
    copy = {};
    hr = reader.CopyFront(service::PreviewKind::kColour, false, false, &copy);
    if (hr == service::S_OK && copy.width > 0 && copy.height > 0) {
      // The picture is passed with three channels and the service's stride. Valid inside the
      // encoder rejects a stride shorter than width times three.
      core::PictureView view{copy.bytes.data(), copy.width, copy.height, 3, copy.stride};
      if (auto encoded = EncodeJpegDocument(view, 80)) {
        jpeg = std::make_shared<const std::string>(std::move(*encoded));
      }
    }
  }
  // S_FALSE from the last CopyFront means no frame. Any other failure, including an encode that
  // failed after S_OK, reports the reader's last error.
  if (!jpeg) {
    why = hr == service::S_FALSE ? "no preview frame: the camera is not streaming"
                                 : "the preview could not be read: " + reader.LastError();
    return std::nullopt;
  }
  // Only a successful read refreshes the cache. After a failure the old frame stays but is stale,
  // so the next call tries the service again.
  preview_ = {std::move(jpeg), copy.frameId};
  previewTime_ = now;
  return preview_;
}

// Not cached. Without a status client, serial stays empty and type stays -1.
ScannerIdentity ServiceLink::Identity() {
  platform::MutexLocker lock(statusMutex_);
  ScannerIdentity identity;
  std::int32_t type = -1;
  std::string serial;
  if (service::VidoraClient* client = StatusClient()) {
    client->GetCamType(&type);
    client->GetSerialNumberString(&serial);
  }
  // Text from the camera goes into XML and DNS-SD records: keep it printable.
  std::string clean;
  for (char c : serial) {
    // Keeps only printable ASCII from 0x21 to 0x7e, which drops spaces and control characters.
    if (c >= 0x21 && c <= 0x7e) clean += c;
  }
  identity.serial = clean;
  // A type that is not positive yields the generic text instead of a number.
  identity.makeAndModel =
      "Orvanta Vidora " + (type > 0 ? std::to_string(type) : std::string("document camera"));
  // The zeroed buffer and the size minus one keep the name terminated even if gethostname
  // truncates it.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Without a serial, the UUID comes from the host name, so it is stable per host instead of per
  // camera.
  identity.uuid = NameBasedUuid(clean.empty() ? std::string("vidora-web@") + host : clean);
  return identity;
}

// Goes through State, so it takes statusMutex_ and may trigger a refresh.
bool ServiceLink::Landscape() { return IsLandscapeType(State().camType); }

// Runs one snapshot at a time on its own client, whose call limit is raised only when that client
// is created.
ScanOutcome ServiceLink::Scan(const ScanRequest& request) {
  platform::MutexLocker lock(scanMutex_);
  if (!scanClient_ || !scanClient_->Connected()) {
    scanClient_ = std::make_unique<service::VidoraClient>();
    if (!scanClient_->Connected()) {
      return Failure("no bus connection: " + scanClient_->LastError());
    }
    scanClient_->SetCallTimeout(kSnapshotCallLimit);
  }
  service::VidoraClient& client = *scanClient_;
  std::int32_t connection = INT32_MIN;
  if (client.GetConnectionStatus(&connection) != service::S_OK) {
    return Failure("the camera service is not running");
  }
  if (connection != kConnected) return Failure("no camera connected");

  vidoractl::SnapshotOptions options;
  options.colourMode = request.colourMode;
  options.dpi = request.dpi;
  options.contrast = request.contrast;
  // An explicit selection turns auto-crop off, so the two are never combined.
  options.autoCrop = request.autoCrop && !request.selection;
  options.selection = request.selection;
  const std::optional<platform::SectionIdentity> before =
      platform::IdentityOfSection(kFullImageSection);
  std::vector<std::uint8_t> resultBytes;
  const service::HRESULT hr = client.SetVidoraServiceSnapshot(
      core::Pack(vidoractl::SnapshotCommand(options, 1)), &resultBytes);
  if (hr != service::S_OK) {
    return Failure("the snapshot failed (result " + std::to_string(hr) + ")");
  }
  const std::optional<core::VidoraSnapshotResult> result = core::UnpackResult(resultBytes);
  const std::optional<platform::SectionIdentity> after =
      platform::IdentityOfSection(kFullImageSection);
  // Fails if the record does not unpack, if the section is absent after the call, or if it is the
  // same section as before.
  if (!result || !after || after == before) {
    return Failure("the service published no picture (camera unplugged or frame unreadable)");
  }
  // From here on, every return releases the snapshot on the service, including the validation
  // failures below.
  struct Release {
    service::VidoraClient& client;
    ~Release() { client.ReleaseSnapshot(); }
  } release{client};
  const core::VidoraSnapshotResult& r = *result;
  // Colour mode 1 has three channels and every other mode has one. A result whose Channels is 0 or
  // less is accepted as matching.
  const int channels = request.colourMode == 1 ? 3 : 1;
  if (r.ResultKind != kResultKindSnapshot || r.Width <= 0 || r.Height <= 0 ||
      (r.Channels > 0 && r.Channels != channels)) {
    return Failure("the result record describes no picture of the requested kind");
  }
  auto section = platform::SharedMemorySection::Open(
      kFullImageSection, platform::SharedMemorySection::Mode::kReadOnly);
  if (!section) return Failure(std::string("cannot open the picture: ") + std::strerror(errno));
  // Rows are padded to PaddedStride, and the section must hold stride times height bytes before
  // any pixel is read.
  const std::size_t stride = core::PaddedStride(r.Width, channels);
  if (stride * static_cast<std::size_t>(r.Height) > section->Size()) {
    return Failure("the picture section is shorter than the result record says");
  }
  const core::PictureView view{static_cast<const std::uint8_t*>(section->Data()), r.Width, r.Height,
                               channels, stride};
  std::optional<std::string> document =
      EncodeDocument(view, request.colourMode == 3, request.dpi, request.format);
  if (!document) return Failure("the picture could not be encoded");
  ScanOutcome outcome;
  // Held by shared pointer, so SendDocument's content provider can keep the bytes alive while it
  // streams them.
  outcome.document = std::make_shared<const std::string>(std::move(*document));
  outcome.contentType = std::string(MimeType(request.format));
  outcome.width = r.Width;
  outcome.height = r.Height;
  VLOG(Web, Info) << "scanned " << r.Width << " x " << r.Height << " at " << request.dpi
                  << " dpi, colour mode " << request.colourMode << ", " << outcome.document->size()
                  << " bytes of " << outcome.contentType;
  return outcome;
}

}  // namespace web
