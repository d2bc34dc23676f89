#!/usr/bin/env bash
# Configures and builds one of the project's build trees:
#   release  everything (plug-in, tools, tests, benchmarks), warnings as errors
#   asan     every test program (core and plug-in side) under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     the concurrency tests (core and plug-in side) under ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
case "$flavour" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DORBIPHON_CORE_ONLY=OFF -DORBIPHON_THREADS_TESTS_ONLY=OFF -DORBIPHON_SANITIZE= -DORBIPHON_WERROR=ON) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBIPHON_CORE_ONLY=OFF -DORBIPHON_THREADS_TESTS_ONLY=OFF -DORBIPHON_SANITIZE=address,undefined -DORBIPHON_WERROR=ON) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBIPHON_CORE_ONLY=OFF -DORBIPHON_THREADS_TESTS_ONLY=ON -DORBIPHON_SANITIZE=thread -DORBIPHON_WERROR=ON) ;;
  *) echo "usage: $0 [release|asan|tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${flags[@]}" >/dev/null
ninja -C "build/$flavour" ${ORBIPHON_JOBS:+-j "$ORBIPHON_JOBS"}
