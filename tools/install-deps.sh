#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail
pkgs=(cmake ninja-build g++ make python3 pkg-config
      libgtest-dev libgmock-dev googletest libbenchmark-dev
      openjdk-17-jdk-headless tzdata unicode-data libicu-dev locales procps
      libssl-dev libdw-dev binutils zlib1g-dev libtirpc-dev
      gzip ncompress)
# mold links the few hundred test programs much faster than the default linker.
pkgs+=(mold)
# MIT krb5's GSS-API library: the Zpc tests load it at run time.
pkgs+=(libgssapi-krb5-2)
# The test realm's KDC (tests/peers/kdc): krb5kdc and kdb5_util, kadmin.local,
# kinit and klist.
pkgs+=(krb5-kdc krb5-admin-server krb5-user)
# The openssl command: certificates for the crypto stand-in's tests, and their peers.
pkgs+=(openssl)
# `install-deps.sh fuzz`: also clang with libFuzzer and the sanitizer runtimes.
if [ "${1:-}" = fuzz ]; then
  pkgs+=(clang libclang-rt-dev)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
