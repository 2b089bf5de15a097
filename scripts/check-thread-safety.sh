#!/usr/bin/env bash
# Builds the production libraries and programs with clang's thread-safety analysis as
# errors: every guarded field read or written without its lock fails the build. Tests and
# benchmarks are left out to keep the cost low; ccache makes a rebuild cheap.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/env.sh
cmake --preset thread-safety >/dev/null
cmake --build --preset thread-safety
echo "check-thread-safety: the analysis passes"
