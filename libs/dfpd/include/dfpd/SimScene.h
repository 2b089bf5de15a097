// What lies on the simulated camera's desk: documents, other objects, desk colour, room light
// and shadow.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace dfpd {

enum class DocumentKind {
  kFile,        // a PNG or JPEG picture
  kText,        // A4 page with a heading and lines of text
  kGrid,        // A4 page with a 10 mm grid
  kQrCode,      // 80 mm square label with a QR code
  kCode128,     // 100 x 40 mm label with a Code 128 barcode
  kNullObject,  // the white 89 x 36 mm reference card
  kBlank,       // plain sheet in the paper colour (A4 unless sized)
  kDataMatrix,  // 50 mm square label with a DataMatrix code
  kEan13,       // 60 x 35 mm label with an EAN-13 barcode (payload: 12 or 13 digits)
};

// Colour as blue, green, red bytes.
using Bgr = std::array<uint8_t, 3>;

// One document. Positions are on the desk in millimetres, measured from the centre of the
// camera's document area: x to the right and y down as a person standing at the camera sees the
// page. The angle turns the page counter-clockwise as that person sees it.
struct Document {
  DocumentKind kind = DocumentKind::kText;
  std::string file;     // kFile: picture path
  std::string payload;  // codes: encoded text; kText: first line (optional)
  double xMm = 0.0;
  double yMm = 0.0;
  double angleDeg = 0.0;
  double widthMm = 0.0;   // 0: natural width (picture at its stored resolution or 300 dpi)
  double heightMm = 0.0;  // 0: keeps the aspect of the picture or kind
  Bgr paper{245, 247, 248};
  Bgr ink{20, 20, 20};

  bool operator==(const Document&) const = default;
};

// Something in view that is no document: a white object brighter than paper (a lamp foot, a
// phone's white back, a bright wall at the picture's edge) lying under the pages, or a hand
// holding a page, on top of them. Position and size as for documents.
enum class PropKind {
  kBrightObject,  // a rounded white block
  kHand,          // palm and four fingers; the fingers point along the angle's x axis
};

struct Prop {
  PropKind kind = PropKind::kBrightObject;
  double xMm = 0.0;
  double yMm = 0.0;
  double angleDeg = 0.0;
  double widthMm = 80.0;
  double heightMm = 60.0;
  Bgr colour{255, 255, 255};

  bool operator==(const Prop&) const = default;
};

// A soft shadow (of the camera arm, a person or a lamp) across the desk: light is taken away on
// the left of a line through (xMm, yMm) running along angleDeg, as seen along the line.
struct Shadow {
  double strength = 0.0;  // share of the light taken away, 0 = no shadow
  double xMm = 0.0;
  double yMm = 0.0;
  double angleDeg = 0.0;
  double softnessMm = 15.0;  // width of the transition

  bool operator==(const Shadow&) const = default;
};

struct Scene {
  std::vector<Document> documents;
  std::vector<Prop> props;
  Shadow shadow;
  Bgr desk{58, 66, 74};
  double ambient = 1.0;  // room light, 1 = an ordinary office
  double gradient =
      0.15;            // room light falls off by this fraction across the area (window side left)
  double noise = 1.0;  // sensor noise scale, 0 = noiseless

  bool operator==(const Scene&) const = default;
};

// One text page lying slightly turned in the document area: what the service sees when nobody
// has set up a scene.
Scene DefaultScene();

// Kind names used in JSON and on the command line: file, text, grid, qr, code128, nullobject,
// blank.
const char* DocumentKindName(DocumentKind kind);
bool DocumentKindFromName(const std::string& name, DocumentKind* kind);

// Prop kind names: bright, hand.
const char* PropKindName(PropKind kind);

nlohmann::json ToJson(const Document& doc);
nlohmann::json ToJson(const Prop& prop);
nlohmann::json ToJson(const Scene& scene);
// Missing members keep their defaults; false (with *error) for members of the wrong type or an
// unknown kind.
bool FromJson(const nlohmann::json& j, Document* doc, std::string* error);
bool FromJson(const nlohmann::json& j, Prop* prop, std::string* error);
bool FromJson(const nlohmann::json& j, Scene* scene, std::string* error);

}  // namespace dfpd
