// Fuzzes the three record decoders: any array decodes without reading past its end, and what
// decodes packs back to the record's exact length and decodes to the same record again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/service_records.h"

namespace {

// abort, unlike assert, stays active when NDEBUG is set, and the fuzzer records it as a crash.
void Check(bool condition) {
  if (!condition) std::abort();
}

// Two commands count as equal when they pack to the same bytes.
bool SameCommand(const core::VidoraServiceCommand& a, const core::VidoraServiceCommand& b) {
  return core::Pack(a) == core::Pack(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  auto command = core::UnpackCommand(bytes);
  // Each decoder must accept every non-empty array and reject only the empty one.
  Check(command.has_value() == (size > 0));
  if (command) {
    const auto packed = core::Pack(*command);
    Check(packed.size() == core::kCommandRecordBytes);
    auto again = core::UnpackCommand(packed);
    Check(again && SameCommand(*command, *again));
  }

  auto status = core::UnpackStatus(bytes);
  Check(status.has_value() == (size > 0));
  if (status) {
    // Decoded serial strings must never exceed 16 characters.
    Check(status->SerialNumberString.size() <= 16);
    Check(status->LastConnectedSerialNumberString.size() <= 16);
    const auto packed = core::Pack(*status);
    Check(packed.size() == core::kStatusRecordBytes);
    auto again = core::UnpackStatus(packed);
    // Status and result records must pack, decode and pack again to identical bytes.
    Check(again && core::Pack(*again) == packed);
  }

  auto result = core::UnpackResult(bytes);
  Check(result.has_value() == (size > 0));
  if (result) {
    for (const auto& p : result->Points) {
      // Every decoded point coordinate must fit the signed 16-bit range.
      Check(p.x >= -32768 && p.x <= 32767 && p.y >= -32768 && p.y <= 32767);
    }
    const auto packed = core::Pack(*result);
    Check(packed.size() == core::kResultRecordBytes);
    auto again = core::UnpackResult(packed);
    Check(again && core::Pack(*again) == packed);
  }
  return 0;
}
