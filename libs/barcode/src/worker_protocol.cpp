// Encoding and checked decoding of the barcode worker's messages.
#include "barcode/worker_protocol.h"

#include <algorithm>
#include <cstring>

namespace barcode {
namespace {

// Appends size bytes from data unchanged. PutValue feeds it a value's in-memory bytes, which is
// why every number travels in the host's byte order.
void Put(std::vector<std::uint8_t>& out, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), bytes, bytes + size);
}

template <class T>
void PutValue(std::vector<std::uint8_t>& out, T value) {
  Put(out, &value, sizeof value);
}

// Reads from a byte span front to back; every read checks the bytes left.
class Cursor {
 public:
  // The cursor does not own the bytes: the span must outlive it and any pointer that Bytes hands
  // out.
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  template <class T>
  bool Value(T& out) {
    // With too few bytes left, this returns false and leaves both out and the read position
    // untouched.
    if (bytes_.size() < sizeof out) return false;
    std::memcpy(&out, bytes_.data(), sizeof out);
    bytes_ = bytes_.subspan(sizeof out);
    return true;
  }
  bool Bytes(std::size_t count, const std::uint8_t*& out) {
    if (bytes_.size() < count) return false;
    // This hands back a pointer into the original span, not a copy.
    out = bytes_.data();
    bytes_ = bytes_.subspan(count);
    return true;
  }
  bool Done() const { return bytes_.empty(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace

std::vector<std::uint8_t> EncodeRequestHeader(std::int32_t width, std::int32_t height,
                                              std::int32_t types, std::int32_t firstPass) {
  // Five 4-byte fields (magic, width, height, types, firstPass) make up the 20 bytes of
  // kRequestHeaderBytes; the pixels follow in the same message body.
  std::vector<std::uint8_t> out;
  PutValue(out, kRequestMagic);
  PutValue(out, width);
  PutValue(out, height);
  PutValue(out, types);
  PutValue(out, firstPass);
  return out;
}

std::optional<std::size_t> ParseRequestHeader(std::span<const std::uint8_t> header,
                                              WorkerRequest& request) {
  Cursor in(header);
  std::uint32_t magic = 0;
  // Done() requires the header to be exactly 20 bytes, so a longer span is refused.
  if (!in.Value(magic) || magic != kRequestMagic || !in.Value(request.width) ||
      !in.Value(request.height) || !in.Value(request.types) || !in.Value(request.firstPass) ||
      !in.Done()) {
    return std::nullopt;
  }
  if (request.width <= 0 || request.height <= 0) return std::nullopt;
  if (request.firstPass < 0 || request.firstPass >= kMaxPasses) return std::nullopt;
  // The product is taken in 64 bits, so 40000 x 40000 (1.6 billion) is refused by the limit
  // instead of wrapping. The limit leaves room for the header inside kMaxRequestBytes.
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(request.width) * static_cast<std::uint64_t>(request.height);
  if (pixels > kMaxRequestBytes - kRequestHeaderBytes) return std::nullopt;
  return static_cast<std::size_t>(pixels);
}

std::vector<std::uint8_t> EncodeAnswer(const WorkerAnswer& answer) {
  // Layout: a 24-byte head (magic, status, readableTypes, pass, more, code count), then for each
  // code 24 fixed bytes (box, type, figure). Those are followed by a length-prefixed text and a
  // length-prefixed raw block.
  std::vector<std::uint8_t> out;
  PutValue(out, kAnswerMagic);
  PutValue(out, answer.status);
  PutValue(out, answer.readableTypes);
  PutValue(out, answer.pass);
  PutValue(out, answer.more);
  PutValue(out, static_cast<std::uint32_t>(answer.codes.size()));
  for (const WorkerCode& code : answer.codes) {
    PutValue(out, code.left);
    PutValue(out, code.top);
    PutValue(out, code.right);
    PutValue(out, code.bottom);
    PutValue(out, code.type);
    PutValue(out, code.figure);
    PutValue(out, static_cast<std::uint32_t>(code.text.size()));
    Put(out, code.text.data(), code.text.size());
    PutValue(out, static_cast<std::uint32_t>(code.raw.size()));
    Put(out, code.raw.data(), code.raw.size());
  }
  return out;
}

std::optional<WorkerAnswer> ParseAnswer(std::span<const std::uint8_t> bytes) {
  // The total size is capped before any field is read.
  if (bytes.size() > kMaxAnswerBytes) return std::nullopt;
  Cursor in(bytes);
  std::uint32_t magic = 0, count = 0;
  WorkerAnswer answer;
  if (!in.Value(magic) || magic != kAnswerMagic || !in.Value(answer.status) ||
      !in.Value(answer.readableTypes) || !in.Value(answer.pass) || !in.Value(answer.more) ||
      !in.Value(count) || count > kMaxCodes) {
    return std::nullopt;
  }
  // The pass must lie in 0..kMaxPasses-1, and more must be exactly 0 or 1.
  if (answer.pass < 0 || answer.pass >= kMaxPasses || (answer.more != 0 && answer.more != 1)) {
    return std::nullopt;
  }
  // A count of codes must agree with the codes that follow.
  if (answer.status >= 0 && static_cast<std::uint32_t>(answer.status) != count) return std::nullopt;
  // A negative status is an error value and may carry no codes.
  if (answer.status < 0 && count != 0) return std::nullopt;
  for (std::uint32_t i = 0; i < count; ++i) {
    WorkerCode code;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    if (!in.Value(code.left) || !in.Value(code.top) || !in.Value(code.right) ||
        !in.Value(code.bottom) || !in.Value(code.type) || !in.Value(code.figure) ||
        !in.Value(length) || !in.Bytes(length, data)) {
      return std::nullopt;
    }
    code.text.assign(reinterpret_cast<const char*>(data), length);
    // The raw block has its own length prefix, read after the text.
    if (!in.Value(length) || !in.Bytes(length, data)) return std::nullopt;
    code.raw.assign(data, data + length);
    answer.codes.push_back(std::move(code));
  }
  // Trailing bytes after the last code make the answer invalid.
  if (!in.Done()) return std::nullopt;
  return answer;
}

bool BoxesMeet(std::int32_t l1, std::int32_t t1, std::int32_t r1, std::int32_t b1, std::int32_t l2,
               std::int32_t t2, std::int32_t r2, std::int32_t b2) {
  // Each box grows by max(width, height)/50 + 4, truncated, and the two margins are added. For
  // example, boxes 0,0,100,20 and 110,0,200,20 get 6 + 5 = 11, and 110 <= 100 + 11, so they meet.
  // The 64-bit math keeps extreme int32 coordinates from overflowing.
  auto margin = [](std::int64_t l, std::int64_t t, std::int64_t r, std::int64_t b) {
    return std::max(r - l, b - t) / 50 + 4;
  };
  const std::int64_t m = margin(l1, t1, r1, b1) + margin(l2, t2, r2, b2);
  return std::int64_t{l1} <= std::int64_t{r2} + m && std::int64_t{l2} <= std::int64_t{r1} + m &&
         std::int64_t{t1} <= std::int64_t{b2} + m && std::int64_t{t2} <= std::int64_t{b1} + m;
}

bool SameCode(const WorkerCode& a, const WorkerCode& b) {
  // Raw bytes and orientation are not compared; only type, text and position count.
  return a.type == b.type && a.text == b.text &&
         BoxesMeet(a.left, a.top, a.right, a.bottom, b.left, b.top, b.right, b.bottom);
}
}  // namespace barcode
