#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, only those missing.
set -euo pipefail
pkgs=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
      libexpat1-dev libnova-dev sqlite3 gettext clang libclang-rt-14-dev netbase)
pkgs+=(zlib1g-dev)  # CRC-32 of the archive's blocks
pkgs+=(tzdata)  # zone rules: the schedule tests walk summer-time changes in real zones
# The web server (HTTP, JSON, password hashes) and its browser tests (Chromium, fonts, a certificate, curl).
pkgs+=(libmicrohttpd-dev nlohmann-json3-dev libcrypt-dev chromium fonts-dejavu-core openssl curl)
# The link to a traffic centre: MQTT client and broker (its tests run one), Protocol Buffers.
pkgs+=(libmosquitto-dev mosquitto mosquitto-clients protobuf-compiler libprotobuf-dev)
# The Debian package and its test: libsystemd (readiness, watchdog), dpkg-shlibdeps, systemd-analyze.
pkgs+=(libsystemd-dev dpkg-dev systemd)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
