// vidora-barcode-worker: reads barcodes for the service in a process of its own, so that a
// reader that crashes on a picture costs that one reading pass and never the service. It loads
// the reader library at start, then answers one request after another on standard input/output
// (a stream socket the engine hands it) until the other side closes.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "barcode/reader_api.h"
#include "barcode/worker_protocol.h"

namespace {

bool ReadAll(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

struct Reader {
  VidoraBarcodeReadPassFn readPass = nullptr;
  VidoraBarcodeReadableTypesFn readableTypes = nullptr;
  std::int32_t status = 0;  // 0 loaded, else kStatusNoLibrary / kStatusNoEntryPoint
};

// The library beside the installed programs (<prefix>/lib), else wherever the system's loader
// finds it. VIDORA_BARCODE_LIBRARY names another one.
Reader LoadReader() {
  Reader reader;
  std::vector<std::string> candidates;
  if (const char* named = std::getenv("VIDORA_BARCODE_LIBRARY"); named && *named) {
    candidates.emplace_back(named);
  } else {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      candidates.push_back((self.parent_path().parent_path() / "lib" / barcode::kReaderLibrary));
    }
    candidates.emplace_back(barcode::kReaderLibrary);
  }
  void* handle = nullptr;
  for (const std::string& path : candidates) {
    if (path.find('/') != std::string::npos && !std::filesystem::exists(path)) continue;
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) break;
    std::fprintf(stderr, "vidora-barcode-worker: %s\n", ::dlerror());
  }
  if (!handle) {
    reader.status = barcode::kStatusNoLibrary;
    return reader;
  }
  reader.readPass =
      reinterpret_cast<VidoraBarcodeReadPassFn>(::dlsym(handle, barcode::kReadPassSymbol));
  reader.readableTypes = reinterpret_cast<VidoraBarcodeReadableTypesFn>(
      ::dlsym(handle, barcode::kReadableTypesSymbol));
  if (!reader.readPass || !reader.readableTypes) reader.status = barcode::kStatusNoEntryPoint;
  return reader;
}

struct Collected {
  std::vector<barcode::WorkerCode> codes;
  const char* abortText = nullptr;
};

void Collect(void* user, const VidoraBarcodeFound* found) {
  auto* collected = static_cast<Collected*>(user);
  barcode::WorkerCode code;
  code.left = found->left;
  code.top = found->top;
  code.right = found->right;
  code.bottom = found->bottom;
  code.type = found->type;
  code.figure = found->figure;
  if (found->text && found->textLength > 0) code.text.assign(found->text, found->textLength);
  if (found->raw && found->rawLength > 0)
    code.raw.assign(found->raw, found->raw + found->rawLength);
  // Test hook: a worker that dies inside a reading, as the reader does on some pictures.
  if (collected->abortText && code.text == collected->abortText) std::abort();
  if (collected->codes.size() < barcode::kMaxCodes) collected->codes.push_back(std::move(code));
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const Reader reader = LoadReader();
  const char* abortText = std::getenv("VIDORA_BARCODE_WORKER_ABORT_TEXT");
  std::vector<std::uint8_t> body;
  for (;;) {
    std::uint32_t length = 0;
    if (!ReadAll(STDIN_FILENO, &length, sizeof length)) return 0;
    if (length < barcode::kRequestHeaderBytes || length > barcode::kMaxRequestBytes) return 1;
    body.resize(length);
    if (!ReadAll(STDIN_FILENO, body.data(), body.size())) return 1;
    barcode::WorkerRequest request;
    const auto pixels = barcode::ParseRequestHeader(
        std::span<const std::uint8_t>(body.data(), barcode::kRequestHeaderBytes), request);
    if (!pixels || *pixels != length - barcode::kRequestHeaderBytes) return 1;

    // One answer a pass, sent as soon as the pass is done: should a later pass crash the
    // worker, what the earlier ones found has reached the engine already.
    const char* abort = abortText && *abortText ? abortText : nullptr;
    std::int32_t foundTypes = 0;
    for (std::int32_t pass = request.firstPass;; ++pass) {
      barcode::WorkerAnswer answer;
      answer.pass = pass;
      answer.more = 1;
      if (reader.status != 0) {
        answer.status = reader.status;
        answer.more = 0;
      } else {
        answer.readableTypes = reader.readableTypes();
        Collected collected;
        collected.abortText = abort;
        const std::int32_t count =
            pass >= barcode::kMaxPasses
                ? kVidoraBarcodeNoSuchPass
                : reader.readPass(body.data() + barcode::kRequestHeaderBytes, request.width,
                                  request.height, request.width, request.types, foundTypes, pass,
                                  &Collect, &collected);
        if (count == kVidoraBarcodeNoSuchPass) {
          answer.pass = pass - 1 < request.firstPass ? request.firstPass : pass - 1;
          answer.more = 0;
        } else if (count < 0) {
          answer.status = barcode::kStatusBadPicture;
          answer.more = 0;
        } else {
          for (const barcode::WorkerCode& code : collected.codes) foundTypes |= code.type;
          answer.codes = std::move(collected.codes);
          answer.status = static_cast<std::int32_t>(answer.codes.size());
        }
      }
      const std::vector<std::uint8_t> out = barcode::EncodeAnswer(answer);
      const auto outLength = static_cast<std::uint32_t>(out.size());
      if (!WriteAll(STDOUT_FILENO, &outLength, sizeof outLength) ||
          !WriteAll(STDOUT_FILENO, out.data(), out.size())) {
        return 1;
      }
      if (answer.more == 0) break;
    }
  }
}
