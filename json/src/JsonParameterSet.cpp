// A flat JSON object of text values that can bind itself to a file and save in the background.
#include "json/JsonParameterSet.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include <pthread.h>

#include "AtomicFile.h"
#include "JsonSetParser.h"
#include "json/json_string.h"
#include "platform/decimal_text.h"
#include "platform/log.h"
#include "platform/mutex.h"

namespace config {
namespace {

// SaverLoop waits this long between checks of the dirty flag, so a change usually reaches the file
// within about half a second.
constexpr auto kSaveInterval = std::chrono::milliseconds(500);

// Only 'A' to 'Z' are folded, without any locale. Bytes 0x80-0xFF compare exactly.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Example: "GetInfo" and "getinfo" are equal. Texts of different length are unequal before any
// byte is compared.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Reads a regular file in one piece. False when it cannot be opened or read.
bool ReadWholeFile(const std::filesystem::path& path, std::string& out) {
  std::error_code ec;
  // The error_code overload keeps a path that cannot be examined from throwing; such a path goes
  // on to the open attempt.
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  // On a stream that cannot seek, tellg gives -1 and the stream is left failed. Clearing the state
  // lets the chunk loop below read from the start.
  if (size < 0) in.clear();  // not seekable: just read on
  if (size > 0) {
    out.resize(static_cast<std::size_t>(size));
    in.read(out.data(), size);
    // This shrinks the text to the bytes actually read, in case the file got shorter after its
    // size was taken.
    out.resize(static_cast<std::size_t>(in.gcount()));
  }
  // Whatever the size said, read on to the end (files that grow, or report 0).
  char chunk[65536];
  // A last partial chunk fails the read but still sets gcount, so it is appended. The next read
  // returns 0 bytes and ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    out.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end sets eof and fail, which is normal here; only badbit reports a read error.
  return !in.bad();
}

}  // namespace

std::string NarrowText(std::u16string_view text) {
  std::string out(text.size(), '\0');
  // Each unit gives exactly one byte, so the length is kept. Example: U+0141 becomes 0x41, 'A'.
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<char>(text[i] & 0xFF);
  return out;
}

std::u16string WidenText(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The cast goes through unsigned char so that byte 0xE9 widens to U+00E9 and is not
    // sign-extended.
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  }
  return out;
}

bool ParseDecimalInt32(std::string_view text, int32_t& out) {
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 31;  // magnitude of INT32_MIN
  const platform::DecimalText number = platform::ReadDecimal(text);
  if (number.digits == 0) return false;
  // A negative number may reach 2^31 (INT32_MIN), a positive one only 2^31-1. So "-2147483648" is
  // accepted and "2147483648" fails. `out` is written only after both checks.
  if (number.magnitude > (number.negative ? kMinMagnitude : kMinMagnitude - 1)) return false;
  // The value is negated in 64 bits, so negating 2^31 cannot overflow before it is narrowed.
  const auto value = static_cast<int64_t>(number.magnitude);
  out = static_cast<int32_t>(number.negative ? -value : value);
  return true;
}

std::string FormatMetadataStamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(when.time_since_epoch()).count();
  auto seconds = ms / 1000;
  auto millis = ms % 1000;
  // Flooring plus this correction handles times before the epoch. Example: ms = -1 gives seconds 0
  // and millis -1. The correction makes that seconds -1 and millis 999, which formats as
  // "1969-12-31 23:59:59,999".
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return {};
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d,%d",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, static_cast<int>(millis));
  // An encoding error or a truncated stamp gives an empty text instead of a partial one.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

JsonParameterSet::JsonParameterSet(const char16_t* text) {
  // The saver starts before parsing but stays asleep, since autosave_ starts false. A null pointer
  // reads as empty text, which gives kJsonEmpty.
  StartSaver();
  Parse(text != nullptr ? std::u16string_view(text) : std::u16string_view());
}

JsonParameterSet::JsonParameterSet(const char* text) {
  StartSaver();
  Parse(text != nullptr ? std::string_view(text) : std::string_view());
}

JsonParameterSet::JsonParameterSet(const std::u16string& text) {
  StartSaver();
  Parse(std::u16string_view(text));
}

JsonParameterSet::JsonParameterSet(const std::string& text) {
  StartSaver();
  Parse(std::string_view(text));
}

JsonParameterSet::~JsonParameterSet() {
  {
    // The saver thread is stopped and joined first, so it can no longer touch the set while the
    // final save and the clearing run. The notify comes after the lock is released and wakes
    // either wait in SaverLoop.
    platform::MutexLocker lk(saverMutex_);
    running_ = false;
  }
  saverWake_.notify_all();
  if (saver_.joinable()) saver_.join();

  const std::filesystem::path path = GetFilePath();
  if (!path.empty()) SaveToFile(path);

  platform::MutexLocker lk(lock_);
  scalars_.clear();
  arrays_.clear();
  // After destruction has begun, the state code reads kJsonDestroyed.
  state_ = kJsonDestroyed;
}

void JsonParameterSet::StartSaver() {
  platform::MutexLocker lk(saverMutex_);
  // running_ is set before the thread exists, so SaverLoop's first check sees it. If thread
  // creation fails, saver_ stays non-joinable and the destructor skips the join.
  running_ = true;
  try {
    saver_ = std::thread([this] { SaverLoop(); });
  } catch (const std::system_error&) {
    // Without a thread the set still works; only background saving is lost,
    // and the final save on destruction still happens.
    running_ = false;
  }
}

void JsonParameterSet::SaverLoop() {
  pthread_setname_np(pthread_self(), "JsonParamSaver");
  platform::MutexLocker lk(saverMutex_);
  while (running_) {
    if (!autosave_) {
      // After waking, the loop checks running_ again, so a destructor that woke the thread ends it
      // without a save.
      saverWake_.wait(lk, [this]() VIDORA_REQUIRES(saverMutex_) { return !running_ || autosave_; });
      continue;
    }
    // The saver mutex is released during the save, so EnableAutosave and the destructor are never
    // blocked for a whole disk write.
    lk.unlock();
    if (dirty_.load(std::memory_order_relaxed)) {
      const std::filesystem::path path = GetFilePath();
      // A failed save leaves the set dirty, so the next cycle tries again.
      if (!path.empty()) SaveToFile(path);
    }
    lk.lock();
    // The wait ends early when running_ is cleared. Stopping therefore waits at most for a save
    // already in progress.
    saverWake_.wait_for(lk, kSaveInterval,
                        [this]() VIDORA_REQUIRES(saverMutex_) { return !running_; });
  }
}

// The text is narrowed before parsing; a wide text becomes the bytes the 8-bit parser reads.
int32_t JsonParameterSet::Parse(std::u16string_view text) { return Parse(NarrowText(text)); }

int32_t JsonParameterSet::Parse(std::string_view text) {
  // An empty text leaves every member as it was; only the state and the dirty flag change.
  if (text.empty()) {
    platform::MutexLocker lk(lock_);
    state_ = kJsonEmpty;
    dirty_ = false;
    return state_;
  }
  // Parsing runs outside the lock: a large text must not stall readers.
  ParsedText parsed = ParseFlatObject(text);
  platform::MutexLocker lk(lock_);
  return ApplyLocked(parsed);
}

int32_t JsonParameterSet::ApplyLocked(ParsedText& parsed) {
  // Applied content counts as unchanged: the dirty flag is cleared and changeCount_ is not bumped.
  // When the parse state is not kJsonOk, no member is applied and the existing members stay.
  dirty_ = false;
  state_ = parsed.state;
  if (parsed.state != kJsonOk) return state_;
  for (auto& [key, member] : parsed.members) {
    switch (member.kind) {
      case ParsedMember::Kind::kScalar:
      // A nested object is stored as its text. insert_or_assign overwrites keys present in the
      // text and keeps all others.
      case ParsedMember::Kind::kObject:
        scalars_.insert_or_assign(key, std::move(member.text));
        break;
      case ParsedMember::Kind::kArray:
        arrays_.insert_or_assign(key, std::move(member.items));
        break;
      case ParsedMember::Kind::kDropped:
        break;
    }
  }
  return state_;
}

int32_t JsonParameterSet::GetStateCode() const {
  platform::MutexLocker lk(lock_);
  return state_;
}

int32_t JsonParameterSet::GetString(std::string_view key, std::string& out) const {
  platform::MutexLocker lk(lock_);
  const auto it = scalars_.find(key);
  // On a missing key, `out` is cleared rather than left with its old content.
  if (it == scalars_.end()) {
    out.clear();
    return kJsonKeyAbsent;
  }
  out = it->second;
  return kJsonOk;
}

int32_t JsonParameterSet::GetWString(std::string_view key, std::u16string& out) const {
  std::string value;
  // A missing key yields an empty wide string together with kJsonKeyAbsent.
  const int32_t rc = GetString(key, value);
  out = WidenText(value);
  return rc;
}

int32_t JsonParameterSet::GetWString(std::u16string_view key, std::u16string& out) const {
  return GetWString(NarrowText(key), out);
}

int32_t JsonParameterSet::GetInt(std::string_view key, int32_t& out) const {
  std::string value;
  if (GetString(key, value) != kJsonOk) return kJsonKeyAbsent;
  // "12abc" reads 12, "abc" fails, and a number outside 32 bits fails too. Each of these failures
  // returns kJsonKeyAbsent, with `out` untouched.
  return ParseDecimalInt32(value, out) ? kJsonOk : kJsonKeyAbsent;
}

int32_t JsonParameterSet::GetIntOrDefault(std::string_view key, int32_t def) const {
  int32_t value = def;
  return GetInt(key, value) == kJsonOk ? value : def;
}

int32_t JsonParameterSet::GetIntOrDefault(std::u16string_view key, int32_t def) const {
  return GetIntOrDefault(NarrowText(key), def);
}

int32_t JsonParameterSet::GetStringArray(std::string_view key,
                                         std::vector<std::string>& out) const {
  platform::MutexLocker lk(lock_);
  const auto it = arrays_.find(key);
  // On a missing key, `out` is left as it was.
  if (it == arrays_.end()) return kJsonKeyAbsent;
  out = it->second;
  return kJsonOk;
}

int32_t JsonParameterSet::GetWStringArray(std::string_view key,
                                          std::vector<std::u16string>& out) const {
  std::vector<std::string> items;
  const int32_t rc = GetStringArray(key, items);
  if (rc != kJsonOk) return rc;
  out.clear();
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(WidenText(item));
  return kJsonOk;
}

int32_t JsonParameterSet::GetIntArray(std::string_view key, std::vector<int32_t>& out) const {
  std::vector<std::string> items;
  const int32_t rc = GetStringArray(key, items);
  if (rc != kJsonOk) return rc;
  // The elements are parsed into a temporary vector, so ["1","x"] returns kJsonKeyAbsent and
  // leaves `out` untouched.
  std::vector<int32_t> values(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!ParseDecimalInt32(items[i], values[i])) return kJsonKeyAbsent;
  }
  out = std::move(values);
  return kJsonOk;
}

int32_t JsonParameterSet::SetStringLocked(std::string_view key, std::string_view value) {
  scalars_.insert_or_assign(std::string(key), std::string(value));
  // The counter lets SaveToFile tell whether a change arrived while the file was being written.
  // Setting a value equal to the old one still marks the set dirty.
  ++changeCount_;
  dirty_ = true;
  return kJsonOk;
}

int32_t JsonParameterSet::SetString(std::string_view key, std::string_view value) {
  platform::MutexLocker lk(lock_);
  return SetStringLocked(key, value);
}

int32_t JsonParameterSet::SetWString(std::u16string_view key, std::u16string_view value) {
  return SetString(NarrowText(key), NarrowText(value));
}

int32_t JsonParameterSet::SetInt(std::string_view key, int32_t value) {
  return SetString(key, std::to_string(value));
}

int32_t JsonParameterSet::SetInt(std::u16string_view key, int32_t value) {
  return SetInt(NarrowText(key), value);
}

int32_t JsonParameterSet::RemoveKey(std::string_view key) {
  platform::MutexLocker lk(lock_);
  const auto it = scalars_.find(key);
  // Only scalar members can be removed. An absent key changes nothing and leaves the dirty flag
  // alone.
  if (it == scalars_.end()) return kJsonKeyAbsent;
  scalars_.erase(it);
  ++changeCount_;
  dirty_ = true;
  return kJsonOk;
}

void JsonParameterSet::ListKeys(std::vector<std::string>& out) const {
  platform::MutexLocker lk(lock_);
  out.clear();
  out.reserve(scalars_.size());
  for (const auto& [key, value] : scalars_) {
    // Only "cmd" in exactly this case is left out; "CMD" is listed.
    if (key != "cmd") out.push_back(key);
  }
}

int32_t JsonParameterSet::SerializeLocked(std::string& out) const {
  out.clear();
  out.push_back('{');
  bool first = true;
  // Keys come out in map order, so the same members always give the same text. The fuzzer's
  // reserialisation check relies on this.
  for (const auto& [key, value] : scalars_) {
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, key);
    out.push_back(':');
    AppendJsonString(out, value);
  }
  out.push_back('}');
  // No members gives "{}" and kJsonEmpty.
  return scalars_.empty() ? kJsonEmpty : kJsonOk;
}

int32_t JsonParameterSet::Serialize(std::string& out) const {
  platform::MutexLocker lk(lock_);
  return SerializeLocked(out);
}

int32_t JsonParameterSet::SerializeWide(std::u16string& out) const {
  std::string text;
  const int32_t rc = Serialize(text);
  // The set is serialised as bytes first, then widened, so the escapes are the same as in the
  // 8-bit form.
  out = WidenText(text);
  return rc;
}

bool JsonParameterSet::IsCommand(std::string_view name) const {
  std::string cmd;
  // A set without a "cmd" member matches no name.
  if (GetString("cmd", cmd) != kJsonOk) return false;
  return EqualsIgnoringAsciiCase(cmd, name);
}

bool JsonParameterSet::IsCommand(std::u16string_view name) const {
  return IsCommand(NarrowText(name));
}

void JsonParameterSet::SetFilePath(const std::filesystem::path& path) {
  platform::MutexLocker lk(lock_);
  path_ = path;
}

std::filesystem::path JsonParameterSet::GetFilePath() const {
  platform::MutexLocker lk(lock_);
  return path_;
}

void JsonParameterSet::EnableAutosave() {
  {
    platform::MutexLocker lk(saverMutex_);
    autosave_ = true;
  }
  saverWake_.notify_all();
}

int32_t JsonParameterSet::LoadFromFile(const std::filesystem::path& path) {
  std::string content;
  // When the file cannot be read or is empty, only the state changes; all members stay.
  if (!ReadWholeFile(path, content)) {
    platform::MutexLocker lk(lock_);
    state_ = kJsonFileNotOpened;
    return state_;
  }
  if (content.empty()) {
    platform::MutexLocker lk(lock_);
    state_ = kJsonEmpty;
    return state_;
  }
  ParsedText parsed = ParseFlatObject(content);
  // Members a save cannot write back as they were: arrays and nested objects.
  std::vector<std::string> lossy;
  // Every member that is not a plain scalar counts here: nested objects, arrays and dropped
  // arrays. The list is built only for a clean parse.
  if (parsed.state == kJsonOk) {
    for (const auto& [key, member] : parsed.members) {
      if (member.kind != ParsedMember::Kind::kScalar) lossy.push_back(key);
    }
  }
  platform::MutexLocker lk(lock_);
  // Only the scalars are replaced; array members loaded before stay. If the parse failed,
  // ApplyLocked applies nothing and the scalars end up empty.
  scalars_.clear();
  lossyMembers_ = std::move(lossy);
  lossySource_ = path;
  return ApplyLocked(parsed);
}

bool JsonParameterSet::BackUpBeforeLossySave(const std::filesystem::path& path) {
  std::vector<std::string> lossy;
  {
    platform::MutexLocker lk(lock_);
    // Nothing needs backing up when no lossy member is pending, when the save targets a different
    // file than the one loaded, or when that file is gone.
    if (lossyMembers_.empty() || lossySource_ != path) return true;
    lossy = lossyMembers_;
  }
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return true;
  // The first free name, so that an earlier backup is never overwritten.
  std::filesystem::path backup = path.string() + ".bak";
  // Names are probed as ".bak", ".bak2", ".bak3" and so on. If exists fails with an error, it
  // reports false, so that name is taken as free.
  for (int n = 2; std::filesystem::exists(backup, error); ++n) {
    backup = path.string() + ".bak" + std::to_string(n);
  }
  std::string names;
  for (const auto& name : lossy) names += (names.empty() ? "" : ", ") + name;
  std::string content;
  if (!ReadWholeFile(path, content) || !ReplaceFileContent(backup, content)) {
    // The exchange logs the error at most once for the life of the set.
    if (!backupWarned_.exchange(true)) {
      VLOG(Json, Error) << "not saving " << path.string() << ": it holds members a save drops ("
                        << names << ") and no backup could be written to " << backup.string();
    }
    return false;
  }
  VLOG(Json, Warning) << "saving " << path.string() << " drops the members " << names
                      << " (arrays and nested objects are not kept); the file as it was is in "
                      << backup.string();
  platform::MutexLocker lk(lock_);
  // Clearing the list means the backup happens only once per load; later saves overwrite the file
  // without a new copy.
  lossyMembers_.clear();
  return true;
}

int32_t JsonParameterSet::SaveToFile(const std::filesystem::path& path) {
  // saveLock_ is held for the whole save, so the rename of an older text can never come after a
  // newer one. The backup runs before the target is touched.
  platform::MutexLocker saveGuard(saveLock_);
  if (!BackUpBeforeLossySave(path)) return kJsonFileNotOpened;
  std::string text;
  uint64_t covered = 0;
  {
    platform::MutexLocker lk(lock_);
    SetStringLocked(kMetadataVersionKey, "1");
    SetStringLocked(kMetadataTimestampKey, FormatMetadataStamp(std::chrono::system_clock::now()));
    // The metadata stores bump changeCount_ themselves, so the count is taken after them, and the
    // save does not leave itself dirty.
    covered = changeCount_;
    if (SerializeLocked(text) != kJsonOk) return kJsonEmpty;
  }
  // The file is written without the set's lock so readers are never held up
  // by the disk.
  if (!ReplaceFileContent(path, text)) return kJsonFileNotOpened;
  platform::MutexLocker lk(lock_);
  // A change made while the file was being written is not in it: stay dirty.
  if (changeCount_ == covered) dirty_ = false;
  return kJsonOk;
}

}  // namespace config
