#!/bin/sh
# Makes self-signed certificates with chosen names for the certificate name
# matching tests, each as a PSE (key and certificate) in the directory $1
# (made afresh, mode 0700, files 0600).
set -eu
d=$1
rm -rf "$d"
mkdir -m 700 "$d"
cd "$d"
umask 077
# cert name subject-cn [subjectAltName]
cert() {
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null
  if [ $# -ge 3 ]; then
    openssl req -new -x509 -key "$1.key" -subj "/O=Kuv Test/CN=$2" -days 3650 -out "$1.pem" \
      -addext "subjectAltName=$3" 2>/dev/null
  else
    openssl req -new -x509 -key "$1.key" -subj "/O=Kuv Test/CN=$2" -days 3650 -out "$1.pem" 2>/dev/null
  fi
  cat "$1.key" "$1.pem" > "$1.pse"
  rm -f "$1.key" "$1.pem"
}
cert dns host.example.test "DNS:www.example.test, DNS:*.wild.example.test"
cert ip4 127.0.0.1 "DNS:*.0.0.1, IP:127.0.0.1"
cert dnsip 127.0.0.1 "DNS:*.0.0.1"
cert ip6 ip6.example "IP:::1"
cert cnonly cnonly.example.test
cert cnip 127.0.0.1
cert cnbeside cn.example.test "DNS:san.example.test"
cert mailuri cn.example.test "email:ops@example.test, URI:https://cn.example.test/"
chmod 600 ./*.pse
