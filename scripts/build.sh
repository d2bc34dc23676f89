#!/usr/bin/env bash
# Configures and builds one of the project's build trees:
#   release  everything (plug-in, tools, tests, benchmarks), warnings as errors
#   asan     every test program (core and plug-in side) under AddressSanitizer + UndefinedBehaviorSanitizer;
#            our code is instrumented, JUCE's modules are compiled as in the release tree (ccache
#            shares them)
#   tsan     the concurrency tests (core and plug-in side) under ThreadSanitizer, JUCE included
# Sanitizer trees carry line tables only (-g1): enough for the reports' stacks.
set -euo pipefail
cd "$(dirname "$0")/.."
# ccache keys on paths relative to the checkout, so another clone on this machine finds the
# objects; the framework's __DATE__/__TIME__ would otherwise make its core module a miss in
# every tree and every run. The JUCE-side tests share a precompiled header, which ccache
# accepts only with the PCH sloppiness.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=time_macros,pch_defines,include_file_mtime,include_file_ctime
flavour=${1:-release}
case "$flavour" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DORBIPHON_CORE_ONLY=OFF -DORBIPHON_THREADS_TESTS_ONLY=OFF -DORBIPHON_SANITIZE= -DORBIPHON_WERROR=ON) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Release -DORBIPHON_CORE_ONLY=OFF -DORBIPHON_THREADS_TESTS_ONLY=OFF -DORBIPHON_SANITIZE=address,undefined -DORBIPHON_WERROR=ON) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
               "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DORBIPHON_CORE_ONLY=OFF -DORBIPHON_THREADS_TESTS_ONLY=ON -DORBIPHON_SANITIZE=thread -DORBIPHON_WERROR=ON) ;;
  *) echo "usage: $0 [release|asan|tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$flavour" -G Ninja "${flags[@]}" >/dev/null
ninja -C "build/$flavour" ${ORBIPHON_JOBS:+-j "$ORBIPHON_JOBS"}
