// Turns a JSON text into the members of a flat parameter set, keeping what was read before an
// error.
#include "JsonSetParser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <new>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json/JsonParameterSet.h"
#include "json/json_command_processor.h"

namespace config {
namespace {

using Json = nlohmann::json;

// The set's content is bytes. The parser insists on UTF-8, so raw bytes
// 0x80-0xFF are handed to it as the code points U+0080..U+00FF and turned back
// into the same bytes afterwards.
bool HasHighBytes(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Inverse of the above for the parser's (always well-formed) UTF-8 output.
// Code points above U+00FF can only come from \u escapes; they are narrowed
// like wide input: the low 8 bits of each UTF-16 unit.
std::string Utf8ToBytes(const std::string& text) {
  if (!HasHighBytes(text)) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      len = 3;
    } else {
      cp = b & 0x07;
      len = 4;
    }
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += len;
    if (cp < 0x10000) {
      out.push_back(static_cast<char>(cp & 0xFF));
    } else {
      const uint32_t v = cp - 0x10000;
      out.push_back(static_cast<char>((0xD800 + (v >> 10)) & 0xFF));
      out.push_back(static_cast<char>((0xDC00 + (v & 0x3FF)) & 0xFF));
    }
  }
  return out;
}

// Collects the members of the outermost object. Nesting is tracked by depth:
// 0 outside everything, 1 inside the outermost object, 2 inside a member's
// own object or array, deeper below that.
class FlatObjectBuilder final : public nlohmann::json_sax<Json> {
 public:
  // `text` is what the parser reads; it must outlive the builder.
  FlatObjectBuilder(ParsedText& result, std::string_view text) : result_(result), text_(text) {}

  bool IsObject() const { return rootIsObject_; }

  bool null() override { return Scalar("null"); }
  bool boolean(bool value) override { return Scalar(value ? "true" : "false"); }
  bool number_integer(number_integer_t value) override {
    return Scalar(FormatJsonNumber(static_cast<double>(value)));
  }
  bool number_unsigned(number_unsigned_t value) override {
    return Scalar(FormatJsonNumber(static_cast<double>(value)));
  }
  bool number_float(number_float_t value, const string_t& /*raw*/) override {
    return Scalar(FormatJsonNumber(value));
  }
  bool string(string_t& value) override {
    if (depth_ == 2 && current_ != nullptr && current_->kind == ParsedMember::Kind::kArray) {
      current_->items.push_back(Utf8ToBytes(value));
      return true;
    }
    return Scalar(Utf8ToBytes(value));
  }
  bool binary(binary_t& /*value*/) override { return true; }

  bool start_object(std::size_t /*elements*/) override {
    if (depth_ == 0) {
      rootIsObject_ = true;
    } else if (depth_ == 1) {
      ParsedMember& m = BeginMember();
      m.kind = ParsedMember::Kind::kObject;
      m.text = "object";
    } else if (depth_ == 2) {
      DropArray();
    }
    ++depth_;
    return true;
  }
  bool end_object() override { return Close(); }

  bool start_array(std::size_t /*elements*/) override {
    if (depth_ == 0) return false;  // not an object: nothing more to learn
    if (depth_ == 1) {
      ParsedMember& m = BeginMember();
      m.kind = ParsedMember::Kind::kArray;
    } else if (depth_ == 2) {
      DropArray();
    }
    ++depth_;
    return true;
  }
  bool end_array() override { return Close(); }

  bool key(string_t& value) override {
    if (depth_ == 1) {
      key_ = Utf8ToBytes(value);
      keyPending_ = true;
      current_ = nullptr;
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*lastToken*/,
                   const nlohmann::detail::exception& error) override {
    // A key whose ':' was read is a member being read; keep it with what was
    // completed of its value, which here is nothing. Only a syntax error
    // (parse_error.101) can stop the parser between a key and its ':'.
    if (depth_ == 1 && keyPending_ && (error.id != kSyntaxErrorId || ColonBefore(position))) {
      ParsedMember& m = BeginMember();
      m.kind = ParsedMember::Kind::kScalar;
      m.text = "null";
    }
    return false;
  }

 private:
  static constexpr int kSyntaxErrorId = 101;  // nlohmann's parse_error.101

  // Whether the parser stopped after the ':' of the pending key (the value was
  // being read) rather than before it (the separator was missing). Decided
  // from the text, not from the wording of the parser's message: the last
  // structural character outside strings before the token the parser stopped
  // at. `position` counts the bytes read up to the end of that token, one
  // more when it stopped at the end of the text.
  bool ColonBefore(std::size_t position) const {
    std::size_t end = std::min(position, text_.size());
    if (position <= text_.size() && end > 0 && IsStructural(text_[end - 1])) --end;
    char last = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < end; ++i) {
      const char c = text_[i];
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '"') {
        inString = true;
      } else if (IsStructural(c)) {
        last = c;
      }
    }
    return last == ':';
  }
  static bool IsStructural(char c) {
    return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':';
  }

  bool Scalar(std::string text) {
    if (depth_ == 0) return false;  // a bare value is not an object
    if (depth_ == 1) {
      ParsedMember& m = BeginMember();
      m.kind = ParsedMember::Kind::kScalar;
      m.text = std::move(text);
    } else if (depth_ == 2) {
      DropArray();
    }
    return true;
  }

  // Replaces any earlier member of the same key: the last one wins.
  ParsedMember& BeginMember() {
    keyPending_ = false;
    ParsedMember& m = result_.members[key_];
    m = ParsedMember{};
    current_ = &m;
    return m;
  }

  // Arrays hold strings only; one that holds anything else is not kept.
  void DropArray() {
    if (current_ != nullptr && current_->kind == ParsedMember::Kind::kArray) {
      current_->kind = ParsedMember::Kind::kDropped;
      current_->items.clear();
      current_->items.shrink_to_fit();
    }
  }

  bool Close() {
    --depth_;
    // Whatever follows the outermost object is of no interest.
    return depth_ > 0;
  }

  ParsedText& result_;
  std::string_view text_;
  std::size_t depth_ = 0;
  bool rootIsObject_ = false;
  bool keyPending_ = false;
  std::string key_;
  ParsedMember* current_ = nullptr;
};

}  // namespace

std::string_view ParserInput(std::string_view text, std::string& storage) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  if (!HasHighBytes(text)) return text;
  storage = WidenToUtf8(text);
  return storage;
}

ParsedText ParseFlatObject(std::string_view text) {
  ParsedText result;
  std::string converted;
  text = ParserInput(text, converted);

  FlatObjectBuilder builder(result, text);
  try {
    Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    // The parser reports through parse_error; anything else still leaves
    // the members collected so far, which is what a broken text yields.
  }

  if (!builder.IsObject()) {
    result.state = kJsonNotObject;
    result.members.clear();
  } else if (result.members.empty()) {
    result.state = kJsonNoMembers;
  } else {
    result.state = kJsonOk;
  }
  return result;
}

std::string FormatJsonNumber(double value) {
  char buffer[64];
  double integral = 0;
  std::to_chars_result r{};
  if (std::fabs(value) < 9007199254740992.0 && std::modf(value, &integral) == 0.0) {
    r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0);
  } else {
    r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
  }
  if (r.ec != std::errc()) return "0";  // cannot happen with 64 bytes
  return std::string(buffer, r.ptr);
}

}  // namespace config
