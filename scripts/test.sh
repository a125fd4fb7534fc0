#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# The fuzz targets are built too: without clang they run as sanitizer programs over their
# seeds and a few hundred mutated inputs each.
bash scripts/build.sh -DORCHARDLINE_BUILD_FUZZ=ON
BUILD_DIR=${ORCHARDLINE_BUILD_DIR:-build}

# Tests use their own data folders; nothing of the operator's is touched.
export QT_QPA_PLATFORM=offscreen
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" --timeout 600
