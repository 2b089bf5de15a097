// Desk scene description and its JSON form.
#include "dfpd/SimScene.h"

#include <cstdio>

#include "JsonMember.h"

namespace dfpd {

namespace {

// Each document kind is paired with its JSON name. DocumentKindName, DocumentKindFromName and the
// document reader search this table in both directions, so a kind left out writes as "unknown" and
// cannot be read back.
struct KindName {
  DocumentKind kind;
  const char* name;
};
// The lookups stop at the first match, so each kind and each name should appear only once.
constexpr KindName kKindNames[] = {
    {DocumentKind::kFile, "file"},       {DocumentKind::kText, "text"},
    {DocumentKind::kGrid, "grid"},       {DocumentKind::kQrCode, "qr"},
    {DocumentKind::kCode128, "code128"}, {DocumentKind::kNullObject, "nullobject"},
    {DocumentKind::kBlank, "blank"},     {DocumentKind::kDataMatrix, "datamatrix"},
    {DocumentKind::kEan13, "ean13"},
};

struct PropName {
  PropKind kind;
  const char* name;
};
// The prop reader loops over this table itself rather than through a name lookup.
constexpr PropName kPropNames[] = {{PropKind::kBrightObject, "bright"}, {PropKind::kHand, "hand"}};

// Bgr holds blue first, but the text is written red first. For example {120, 150, 205} becomes
// "#cd9678". Eight bytes fit the '#', six hex digits and the terminator.
std::string ColourText(const Bgr& c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c[2], c[1], c[0]);
  return text;
}

// Accepts only a seven-character string of '#' and three hex pairs, and turns the pairs back into
// blue-first order. On any failure *c is left as it was.
bool ColourFromJson(const nlohmann::json& j, Bgr* c) {
  if (!j.is_string()) return false;
  const std::string s = j.get<std::string>();
  unsigned r = 0, g = 0, b = 0;
  if (s.size() != 7 || s[0] != '#' || std::sscanf(s.c_str() + 1, "%2x%2x%2x", &r, &g, &b) != 3) {
    return false;
  }
  *c = {static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)};
  return true;
}

// An absent key counts as success and leaves the caller's default in place. A present but
// malformed colour fails and sets the message when an error string is given.
bool TakeColour(const nlohmann::json& j, const char* key, Bgr* out, std::string* error) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (ColourFromJson(*it, out)) return true;
  if (error) *error = std::string("member \"") + key + "\" is not a colour like \"#rrggbb\"";
  return false;
}

}  // namespace

// One text page turned by 2 degrees. The scene reader falls back to this page when "documents" is
// absent.
Scene DefaultScene() {
  Scene scene;
  Document page;
  page.kind = DocumentKind::kText;
  page.angleDeg = 2.0;
  scene.documents.push_back(page);
  return scene;
}

const char* DocumentKindName(DocumentKind kind) {
  for (const KindName& k : kKindNames) {
    if (k.kind == kind) return k.name;
  }
  return "unknown";
}

const char* PropKindName(PropKind kind) {
  for (const PropName& k : kPropNames) {
    if (k.kind == kind) return k.name;
  }
  return "unknown";
}

bool DocumentKindFromName(const std::string& name, DocumentKind* kind) {
  for (const KindName& k : kKindNames) {
    if (name == k.name) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}

nlohmann::json ToJson(const Document& d) {
  nlohmann::json j{
      {"kind", DocumentKindName(d.kind)}, {"x_mm", d.xMm},           {"y_mm", d.yMm},
      {"angle_deg", d.angleDeg},          {"width_mm", d.widthMm},   {"height_mm", d.heightMm},
      {"paper", ColourText(d.paper)},     {"ink", ColourText(d.ink)}};
  // File and payload are written only when set.
  if (!d.file.empty()) j["file"] = d.file;
  if (!d.payload.empty()) j["payload"] = d.payload;
  return j;
}

nlohmann::json ToJson(const Prop& p) {
  return {{"kind", PropKindName(p.kind)},  {"x_mm", p.xMm},         {"y_mm", p.yMm},
          {"angle_deg", p.angleDeg},       {"width_mm", p.widthMm}, {"height_mm", p.heightMm},
          {"colour", ColourText(p.colour)}};
}

nlohmann::json ToJson(const Scene& s) {
  nlohmann::json docs = nlohmann::json::array();
  for (const Document& d : s.documents) docs.push_back(ToJson(d));
  nlohmann::json j{{"documents", docs},
                   {"desk", ColourText(s.desk)},
                   {"ambient", s.ambient},
                   {"gradient", s.gradient},
                   {"noise", s.noise}};
  // Written only when present, so that scenes without them read as before.
  if (!s.props.empty()) {
    nlohmann::json props = nlohmann::json::array();
    for (const Prop& p : s.props) props.push_back(ToJson(p));
    j["props"] = props;
  }
  // The shadow is written only when its strength is above zero, the same test the renderer uses
  // before it darkens anything.
  if (s.shadow.strength > 0) {
    j["shadow"] = {{"strength", s.shadow.strength},
                   {"x_mm", s.shadow.xMm},
                   {"y_mm", s.shadow.yMm},
                   {"angle_deg", s.shadow.angleDeg},
                   {"softness_mm", s.shadow.softnessMm}};
  }
  return j;
}

// Parses into a local Prop and assigns *p only after every check passes, so a failed read leaves
// the caller's prop untouched.
bool FromJson(const nlohmann::json& j, Prop* p, std::string* error) {
  if (!j.is_object()) {
    if (error) *error = "a prop must be a JSON object";
    return false;
  }
  Prop prop;
  // The kind string is pre-set to the default prop's kind name before "kind" is read.
  std::string kind = PropKindName(prop.kind);
  if (!Take(j, "kind", &kind, error)) return false;
  bool known = false;
  for (const PropName& k : kPropNames) {
    if (kind == k.name) prop.kind = k.kind, known = true;
  }
  if (!known) {
    if (error) *error = "unknown prop kind \"" + kind + "\"";
    return false;
  }
  // Hands get a skin colour as their default. It is set after the kind is known and before
  // "colour" is read, so an explicit colour still wins.
  if (prop.kind == PropKind::kHand) prop.colour = {120, 150, 205};
  if (!Take(j, "x_mm", &prop.xMm, error) || !Take(j, "y_mm", &prop.yMm, error) ||
      !Take(j, "angle_deg", &prop.angleDeg, error) || !Take(j, "width_mm", &prop.widthMm, error) ||
      !Take(j, "height_mm", &prop.heightMm, error) ||
      !TakeColour(j, "colour", &prop.colour, error)) {
    return false;
  }
  // Zero or negative sizes are refused, since the prop outline is built from half the width and
  // height.
  if (prop.widthMm <= 0 || prop.heightMm <= 0) {
    if (error) *error = "prop sizes must be positive";
    return false;
  }
  *p = prop;
  return true;
}

bool FromJson(const nlohmann::json& j, Document* d, std::string* error) {
  if (!j.is_object()) {
    if (error) *error = "a document must be a JSON object";
    return false;
  }
  Document doc;
  // The kind string is pre-set to the default document's kind name before "kind" is read.
  std::string kind = DocumentKindName(doc.kind);
  if (!Take(j, "kind", &kind, error)) return false;
  if (!DocumentKindFromName(kind, &doc.kind)) {
    if (error) *error = "unknown document kind \"" + kind + "\"";
    return false;
  }
  if (!Take(j, "file", &doc.file, error) || !Take(j, "payload", &doc.payload, error) ||
      !Take(j, "x_mm", &doc.xMm, error) || !Take(j, "y_mm", &doc.yMm, error) ||
      !Take(j, "angle_deg", &doc.angleDeg, error) || !Take(j, "width_mm", &doc.widthMm, error) ||
      !Take(j, "height_mm", &doc.heightMm, error) || !TakeColour(j, "paper", &doc.paper, error) ||
      !TakeColour(j, "ink", &doc.ink, error)) {
    return false;
  }
  // Unlike props, documents may have zero sizes; only negative sizes are refused.
  if (doc.widthMm < 0 || doc.heightMm < 0) {
    if (error) *error = "document sizes must not be negative";
    return false;
  }
  *d = doc;
  return true;
}

// Builds a local Scene and assigns *s only at the end. The first member that fails aborts the
// read, and its message is left in *error.
bool FromJson(const nlohmann::json& j, Scene* s, std::string* error) {
  if (!j.is_object()) {
    if (error) *error = "the scene must be a JSON object";
    return false;
  }
  Scene scene;
  // The documents are cleared so that an explicit empty array yields a scene with no pages. Only
  // an absent "documents" member brings in DefaultScene's page.
  scene.documents.clear();
  if (auto it = j.find("documents"); it != j.end()) {
    if (!it->is_array()) {
      if (error) *error = "member \"documents\" must be an array";
      return false;
    }
    for (const auto& item : *it) {
      Document d;
      // A single bad document rejects the whole scene, not just that entry.
      if (!FromJson(item, &d, error)) return false;
      scene.documents.push_back(d);
    }
  } else {
    scene.documents = DefaultScene().documents;
  }
  if (auto it = j.find("props"); it != j.end()) {
    if (!it->is_array()) {
      if (error) *error = "member \"props\" must be an array";
      return false;
    }
    for (const auto& item : *it) {
      Prop p;
      if (!FromJson(item, &p, error)) return false;
      scene.props.push_back(p);
    }
  }
  // Shadow members are read over the Scene's default shadow and checked only after all of them are
  // read.
  if (auto it = j.find("shadow"); it != j.end()) {
    Shadow& sh = scene.shadow;
    if (!it->is_object()) {
      if (error) *error = "member \"shadow\" must be an object";
      return false;
    }
    if (!Take(*it, "strength", &sh.strength, error) || !Take(*it, "x_mm", &sh.xMm, error) ||
        !Take(*it, "y_mm", &sh.yMm, error) || !Take(*it, "angle_deg", &sh.angleDeg, error) ||
        !Take(*it, "softness_mm", &sh.softnessMm, error)) {
      return false;
    }
    // Strength must lie in 0..1 and softness must not be negative. The renderer still divides by
    // at least 0.1 mm, so a softness of zero gives a hard edge.
    if (sh.strength < 0 || sh.strength > 1 || sh.softnessMm < 0) {
      if (error) *error = "shadow strength lies in 0..1, its softness is not negative";
      return false;
    }
  }
  if (!TakeColour(j, "desk", &scene.desk, error) || !Take(j, "ambient", &scene.ambient, error) ||
      !Take(j, "gradient", &scene.gradient, error) || !Take(j, "noise", &scene.noise, error)) {
    return false;
  }
  // Keeping gradient in 0..1 bounds the room light: the renderer multiplies it by at most 0.6, so
  // at gradient 1 the room share falls no lower than 0.4 of its centre value.
  if (scene.ambient < 0 || scene.noise < 0 || scene.gradient < 0 || scene.gradient > 1) {
    if (error) *error = "ambient and noise must not be negative, gradient lies in 0..1";
    return false;
  }
  *s = scene;
  return true;
}

}  // namespace dfpd
