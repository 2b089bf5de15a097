// A stand-in for the barcode worker that answers what the test tells it through its
// environment: FAKE_BARCODE_WORKER = "sleep" (never answers), "garbage" (an answer that does
// not parse), "exit" (ends on the first request), or codes "l,t,r,b,type,text;..." found in
// every picture, positions relative to the picture handed in. The last request's size and
// types and a checksum of its pixels go to FAKE_BARCODE_WORKER_LOG when set.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "barcode/worker_protocol.h"

namespace {

bool ReadAll(void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(0, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void WriteAll(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(1, p, size);
    if (n <= 0) std::exit(1);
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main() {
  const char* modeText = std::getenv("FAKE_BARCODE_WORKER");
  const std::string mode = modeText ? modeText : "";
  for (;;) {
    std::uint32_t length = 0;
    if (!ReadAll(&length, sizeof length)) return 0;
    std::vector<std::uint8_t> body(length);
    if (!ReadAll(body.data(), body.size())) return 1;
    barcode::WorkerRequest request;
    barcode::ParseRequestHeader(std::span(body.data(), barcode::kRequestHeaderBytes), request);
    if (const char* log = std::getenv("FAKE_BARCODE_WORKER_LOG")) {
      if (std::FILE* f = std::fopen(log, "w")) {
        // And the pixels' sum with their positions weighed in, to tell what was sent.
        unsigned long long sum = 0;
        for (std::size_t i = barcode::kRequestHeaderBytes; i < body.size(); ++i) {
          sum += body[i] * static_cast<unsigned long long>(i % 9973 + 1);
        }
        std::fprintf(f, "%d %d %d %llu\n", request.width, request.height, request.types, sum);
        std::fclose(f);
      }
    }
    if (mode == "sleep") std::this_thread::sleep_for(std::chrono::seconds(60));
    if (mode == "exit") return 3;
    std::vector<std::uint8_t> out;
    if (mode == "garbage") {
      out = {1, 2, 3, 4, 5, 6, 7, 8};
    } else {
      barcode::WorkerAnswer answer;
      answer.readableTypes = 8 | 32768 | 16384 | 512 | 4194304;
      std::stringstream codes(mode);
      std::string item;
      while (std::getline(codes, item, ';')) {
        barcode::WorkerCode code;
        char text[256] = {};
        if (std::sscanf(item.c_str(), "%d,%d,%d,%d,%d,%255[^;]", &code.left, &code.top, &code.right,
                        &code.bottom, &code.type, text) == 6) {
          code.text = text;
          code.raw.assign(code.text.begin(), code.text.end());
          answer.codes.push_back(code);
        }
      }
      answer.status = static_cast<std::int32_t>(answer.codes.size());
      out = barcode::EncodeAnswer(answer);
    }
    const auto size = static_cast<std::uint32_t>(out.size());
    WriteAll(&size, sizeof size);
    WriteAll(out.data(), out.size());
  }
}
