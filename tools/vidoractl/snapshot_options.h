// The options of a snapshot as vidoractl and vidora-process take them, and the command record
// they make.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/service_records.h"

namespace vidoractl {

struct SnapshotOptions {
  std::string path;    // the picture file to write; its extension picks the format
  int colourMode = 1;  // 1 colour, 2 grey, 3 black and white
  int dpi = 300;
  int contrast = -1;  // -1: no contrast boost
  int filter = -1;    // -1: no text filter
  bool autoCrop = false;
  // Left, top, right, bottom in thousandths of the preview.
  std::optional<std::array<std::int32_t, 4>> selection;
  bool compress = false;
  bool phases = false;
  bool json = false;
  bool finished = false;  // vidora-process: the input is a finished picture, not a raw frame
  // Barcode reading: the types to look for (empty: the reader's own) and the scan region in
  // percent of the picture (left, top, right, bottom).
  bool barcodes = false;
  std::vector<std::string> barcodeTypes;
  std::optional<std::array<std::int32_t, 4>> barcodeRegion;
};

// Which options a program takes besides the common ones.
struct SnapshotOptionSet {
  bool phases = false;
  bool finished = false;
};

// A whole decimal text within the 32-bit range; false for anything else.
bool ParseInt(const std::string& text, std::int32_t& value);

// Reads options from args[i + 1] on while they start with "--", leaving i on the last one read.
// Returns an error text for an unknown option or a bad value.
std::optional<std::string> ParseSnapshotOptions(const std::vector<std::string>& args,
                                                std::size_t& i, const SnapshotOptionSet& allowed,
                                                SnapshotOptions& out);

// The command record for one SetVidoraServiceSnapshot call running `phase` (1 all, 2 to 4 one
// by one).
core::VidoraServiceCommand SnapshotCommand(const SnapshotOptions& options, int phase);

// The "barcodeconfiguration" command text for the barcode options.
std::string BarcodeConfigurationText(const SnapshotOptions& options);

// One line a code of a "BarcodeResult" text: type, box (left,top - right,bottom) and text.
// An empty list for an empty text; a line saying so for a text that does not parse.
std::vector<std::string> BarcodeLines(const std::string& resultText);

// The filled quadrilateral slots of a result record, each as four [x, y] corners. A slot whose
// corners all read (0,0) or (-1,-1) is empty.
nlohmann::ordered_json DocumentsJson(const core::VidoraSnapshotResult& result);

// The snapshot result record as one JSON object (numeric fields by their record names,
// "corners" and the filled "documents").
std::string ResultJson(const core::VidoraSnapshotResult& result);

}  // namespace vidoractl
