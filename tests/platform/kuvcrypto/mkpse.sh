#!/bin/sh
# Makes the test certificates and PSEs in the directory $1 (made afresh,
# mode 0700, files 0600): a CA, server, client and other-name certificates,
# expired and not yet valid ones, a commonName-only and a wildcard one, a
# chain of three ending in its root, a chain with a self-signed certificate
# in the middle, and the PSEs KUVSSLS.pse, KUVSSLC.pse and KUVSSLA.pse.
set -eu
d=$1
rm -rf "$d"
mkdir -m 700 "$d"
cd "$d"
umask 077
mkdir db
: > db/index.txt
echo 1000 > db/serial
cat > ca.cnf <<'CNF'
[ca]
default_ca = test_ca
[test_ca]
dir = .
database = db/index.txt
serial = db/serial
new_certs_dir = db
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
organizationName = optional
[leaf]
basicConstraints = CA:FALSE
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = keyCertSign, cRLSign
[server]
basicConstraints = CA:FALSE
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:2001:db8:0:0:0:0:0:1
[other]
basicConstraints = CA:FALSE
subjectAltName = DNS:other.example
[wild]
basicConstraints = CA:FALSE
subjectAltName = DNS:*.example.test
CNF

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
# sign name cn issuer extension [startdate enddate]
sign() {
  key "$1"
  openssl req -new -key "$1.key" -subj "/O=Kuv Test/CN=$2" -out "$1.csr" 2>/dev/null
  dates="-days 3650"
  [ $# -ge 6 ] && dates="-startdate $5 -enddate $6"
  # shellcheck disable=SC2086
  openssl ca -batch -notext -config ca.cnf -cert "$3.pem" -keyfile "$3.key" -extensions "$4" $dates \
    -in "$1.csr" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr"
}
root() {
  key "$1"
  openssl req -new -x509 -key "$1.key" -subj "/O=Kuv Test/CN=$2" -days 3650 -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=keyCertSign,cRLSign" 2>/dev/null
}
trusted() { openssl x509 -in "$1.pem" -trustout 2>/dev/null; }
# pse name key certificates... ; anchors follow "--"
pse() {
  out=$1; shift
  { [ "$1" != - ] && cat "$1.key"; shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do cat "$1.pem"; shift; done
    [ $# -gt 0 ] && shift
    for a in "$@"; do trusted "$a"; done; } > "$out"
}

root ca "Kuv Test CA"
root otherca "Kuv Other CA"
sign server localhost ca server
sign client "Kuv Test Client" ca leaf
sign other other.example ca other
sign expired localhost ca server 20200101000000Z 20210101000000Z
sign future localhost ca server 20990101000000Z 21000101000000Z
sign cnonly cnonly.example ca leaf
sign wild wildcard ca wild
sign inter "Kuv Test Intermediate" ca ca_ext
sign leaf3 localhost inter server
root middle "Kuv Self-Signed Middle"
sign stranger localhost otherca server

pse KUVSSLS.pse server server -- ca
pse KUVSSLC.pse client client -- ca
pse KUVSSLA.pse - -- ca
pse expired.pse expired expired -- ca
pse future.pse future future -- ca
pse other.pse other other -- ca
pse cnonly.pse cnonly cnonly -- ca
pse wild.pse wild wild -- ca
pse chain3.pse leaf3 leaf3 inter ca -- ca
pse selfmiddle.pse leaf3 leaf3 middle ca -- ca
pse stranger.pse stranger stranger -- otherca
pse otherca.pse - -- otherca
chmod 600 ./*.pem ./*.key ./*.pse
