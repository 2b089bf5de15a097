// Random GUIDs and their braced upper-case text form.
#include "platform/guid.h"

#include <cerrno>
#include <cstdio>
#include <random>

#include <sys/random.h>

namespace platform {

namespace {

// Loops because getrandom may return fewer bytes than asked for. EINTR retries; any other error
// stops the loop, and the remaining bytes come from a per-thread Mersenne Twister seeded once from
// random_device.
void FillRandom(std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t got = getrandom(data + done, size - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  if (done < size) {
    // getrandom() is missing or failing: still produce distinct ids.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    for (; done < size; ++done) data[done] = static_cast<std::uint8_t>(engine());
  }
}

// Accepts both letter cases and returns -1 for any other character, which GuidFromString treats as
// a parse failure.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Big-endian fields, the order of the text form.
Guid FromBytes(const std::uint8_t (&bytes)[16]) {
  Guid guid;
  // Bytes 0..3 form data1, most significant first: bytes 12 34 56 78 give data1 0x12345678, the
  // first group of the text form.
  guid.data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
               (std::uint32_t{bytes[2]} << 8) | bytes[3];
  guid.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
  guid.data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
  return guid;
}

}  // namespace

Guid NewGuid() {
  std::uint8_t bytes[16];
  FillRandom(bytes, sizeof bytes);
  Guid guid = FromBytes(bytes);
  // Keeps the low 12 bits of data3 and sets the top nibble to 4, e.g. 0xABCD becomes 0x4BCD.
  guid.data3 = static_cast<std::uint16_t>((guid.data3 & 0x0FFF) | 0x4000);   // version 4
  // Keeps the low six bits and sets the top two to binary 10, so the first data4 byte always lies
  // in 0x80..0xBF.
  guid.data4[0] = static_cast<std::uint8_t>((guid.data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return guid;
}

std::string GuidToString(const Guid& guid) {
  // The braced text is 38 characters plus the terminator, which fits in 40.
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.data1), static_cast<unsigned>(guid.data2),
                static_cast<unsigned>(guid.data3), guid.data4[0], guid.data4[1], guid.data4[2],
                guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
  return text;
}

std::optional<Guid> GuidFromString(std::string_view text) {
  // Braces are optional: a 38-character text must carry both braces and loses them here, while a
  // 36-character text is read as it is.
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  std::uint8_t bytes[16];
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    // After 8, 12, 16 and 20 hex digits the position reaches 8, 13, 18 and 23, where a hyphen must
    // sit. Checking before each byte pair puts the hyphens between the groups.
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    int high = HexValue(text[pos]);
    int low = HexValue(text[pos + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    pos += 2;
  }
  // Parsing neither checks nor sets the version and variant bits, so any 16 bytes are accepted.
  Guid guid = FromBytes(bytes);
  return guid;
}

}  // namespace platform
