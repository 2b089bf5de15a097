#!/usr/bin/env bash
# The threaded camera and driver tests under ThreadSanitizer (OpenCV's loops run serially in
# this build; tests/tsan.supp names the third-party reports we cannot fix).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/env.sh
cmake --preset tsan >/dev/null
programs=(camera_tests camera_brightness_tests camera_preview_simulator_tests
          driver_thread_tests driver_simulator_tests driver_settings_tests)
cmake --build --preset tsan --target "${programs[@]}"
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1"
for program in "${programs[@]}"; do
  echo "test-tsan: $program"
  build/tsan/bin/"$program" --gtest_brief=1
done
echo "test-tsan: no data race reported"
