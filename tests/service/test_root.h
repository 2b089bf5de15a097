// A fresh $VIDORA_ROOT per test, removed afterwards.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <stdlib.h>

class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vidora-svc-XXXXXX").string();
    // mkdtemp replaces XXXXXX in the buffer itself, so pattern becomes the created directory's
    // path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("VIDORA_ROOT", root_.c_str(), 1);
    // The pid in the prefix keeps test processes running side by side apart.
    setenv("VIDORA_SHM_PREFIX", ("svctest" + std::to_string(getpid()) + "_").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VIDORA_ROOT");
    // The error_code overload keeps a failed removal from throwing in TearDown.
    std::error_code error;
    std::filesystem::remove_all(root_, error);
  }
  std::filesystem::path root_;
};
