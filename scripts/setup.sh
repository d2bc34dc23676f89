#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the tools need. Idempotent and quiet;
# fast when everything is present. Run as root on Debian 12.
set -euo pipefail

packages=(
  # build
  cmake ninja-build ccache pkg-config g++ git ca-certificates lld
  # signal graph and DSP
  libfftw3-dev libopenblas-serial-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # JUCE and what Debian's JUCE links against
  juce-modules-source
  libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev libxcomposite-dev
  libfreetype-dev libfontconfig1-dev libasound2-dev libjack-jackd2-dev
  libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev
  libcurl4-openssl-dev libgl-dev
  # LV2 hosting and real-host tests
  lv2-dev lilv-utils jalv jackd2 jack-tools
  # the render command's test traces its connections (no display it was not given)
  strace
  # lv2_validate (in lv2-dev) runs sord_validate
  sordi
  # editor tests (graphviz reads the graph dump)
  xvfb x11-utils imagemagick fonts-comfortaa graphviz
  # the Standalone test clicks in its window
  xdotool
  # coefficient-table generator
  python3 python3-numpy python3-scipy python3-matplotlib
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

export DEBIAN_FRONTEND=noninteractive
# jackd2 asks whether to enable real-time scheduling; answer once, non-interactively.
echo "jackd2 jackd/tweak_rt_limits boolean false" | debconf-set-selections 2>/dev/null || true
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
