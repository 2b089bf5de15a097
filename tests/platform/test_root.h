// Test fixture: a fresh $VIDORA_ROOT and a private shared-memory prefix per test.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

namespace platform::testing {

class TestRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vidora-platform-XXXXXX");
    // mkdtemp replaces XXXXXX in the string's own buffer, so afterwards pattern holds the path of
    // the created directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("VIDORA_ROOT", root_.c_str(), 1);
    static std::atomic<int> counter{0};
    // counter++ is atomic, so each SetUp in one process gets a distinct number even when called
    // from several threads.
    shmPrefix_ = "vtest" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_";
    setenv("VIDORA_SHM_PREFIX", shmPrefix_.c_str(), 1);
  }

  void TearDown() override {
    unsetenv("VIDORA_ROOT");
    unsetenv("VIDORA_SHM_PREFIX");
    std::error_code ec;
    // This overload reports a failed removal through ec instead of throwing from TearDown.
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path root_;
  std::string shmPrefix_;
};

}  // namespace platform::testing
