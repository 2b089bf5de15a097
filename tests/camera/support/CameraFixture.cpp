// Test fixture shared by the camera and driver tests.
#include "CameraFixture.h"

#include <cstdlib>
#include <random>
#include <string>

#include <unistd.h>

#include "platform/shared_memory.h"

namespace testsupport {

// Each test gets its own root folder under the system temp directory, named by process id and a
// random number so concurrent test processes never share files. VIDORA_ROOT is overwritten so the
// code under test works inside that folder.
void CameraFixture::SetUp() {
  std::random_device random;
  root_ = std::filesystem::temp_directory_path() /
          ("vidora-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(root_);
  ::setenv("VIDORA_ROOT", root_.c_str(), 1);
  // The shared-memory prefix also carries the process id and a random number below 100000. This
  // lets TearDown remove exactly this test's sections by prefix.
  prefix_ =
      "vt" + std::to_string(::getpid()) + "_" + std::to_string(random() % 100000) + "_";
  ::setenv("VIDORA_SHM_PREFIX", prefix_.c_str(), 1);
  backend_ = std::make_shared<RecordingBackend>();
  // The context is built on the recording backend, so the settings and log lines the driver
  // touches end up in backend_, where the test can inspect them.
  context_ = std::make_shared<core::DriverContext>(backend_);
}

void CameraFixture::TearDown() {
  platform::RemoveSectionsWithPrefix(prefix_);
  // Removal errors land in this code instead of throwing, so a missing or busy folder cannot fail
  // the test during TearDown.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::shared_ptr<FakeDeviceState> CameraFixture::ConnectedDevice(const std::string& serial) {
  auto state = std::make_shared<FakeDeviceState>();
  state->SetSerial(serial);
  state->SetArmClosed(true);
  // Cut-off block: left 60, top 80, width 2628, height 3504.
  state->userBlock = {60, 0, 80, 0, 0x44, 0x0A, 0xB0, 0x0D};
  return state;
}

std::unique_ptr<camera::Device> CameraFixture::MakeDevice(
    const std::shared_ptr<FakeDeviceState>& state) {
  return std::make_unique<FakeDevice>(state);
}

}  // namespace testsupport
