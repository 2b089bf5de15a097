// Fixtures shared by the diagnostics tests: a fresh VIDORA_ROOT per test and a
// settings double.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "diagnostics/service_log_flag.h"
#include "json/SettingsStore.h"
#include "platform/paths.h"

namespace diag::test {

namespace fs = std::filesystem;

// A missing file gives an empty vector, because the stream fails at the first getline. A final
// newline adds no empty entry.
inline std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets its own root (and trace folder, unless it asks for none).
class RootFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vidora-diag.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so the buffer has to be writable (tmpl.data()).
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // The environment is set before the trace folder is created, so the folder lands inside the
    // fresh root.
    setenv("VIDORA_ROOT", root_.c_str(), 1);
    // The process id in the shared-memory prefix keeps test processes that run side by side from
    // using the same names.
    setenv("VIDORA_SHM_PREFIX", ("diagtest" + std::to_string(getpid()) + "_").c_str(), 1);
    ASSERT_TRUE(platform::EnsureDir(platform::TraceDir()));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(root_, ec);
    unsetenv("VIDORA_ROOT");
  }
  fs::path root_;
};

// Settings kept in memory; counts flag reads.
class FakeSettings final : public config::SettingsStore {
 public:
  // Flags are keyed as "keyPath|valueName". An unknown flag reads as false, and every call is
  // counted, misses included.
  bool ReadRegistryFlag(std::string_view keyPath, std::string_view valueName) override {
    std::lock_guard lock(lock_);
    ++flagReads;
    auto it = flags.find(std::string(keyPath) + "|" + std::string(valueName));
    return it != flags.end() && it->second;
  }
  int GetSettingInt(std::string_view name, int def) override {
    std::lock_guard lock(lock_);
    auto it = ints.find(std::string(name));
    return it == ints.end() ? def : it->second;
  }
  std::string GetSettingText(std::string_view name) override {
    std::lock_guard lock(lock_);
    auto it = texts.find(std::string(name));
    return it == texts.end() ? std::string() : it->second;
  }
  // Stores the number as text only. The ints map is not updated, so GetSettingInt afterwards still
  // returns the seeded value or the default.
  void SetSettingInt(std::string_view name, int value) override {
    SetSettingText(name, std::to_string(value));
  }
  void SetSettingText(std::string_view name, std::string_view text) override {
    std::lock_guard lock(lock_);
    texts[std::string(name)] = std::string(text);
    // Records each written name in call order, repeats included, so tests can check what was
    // written and in which order.
    writes.emplace_back(name);
  }
  // Guards all the maps. The fields are public so tests can seed and inspect them directly.
  std::mutex lock_;
  std::map<std::string, bool> flags;
  std::map<std::string, int> ints;
  std::map<std::string, std::string> texts;
  std::vector<std::string> writes;
  int flagReads = 0;
};

}  // namespace diag::test
