#!/usr/bin/env bash
# Makes a throwaway certificate authority and a server certificate signed by it, for tests:
#   make-test-ca.sh DIR SUBJECT_ALT_NAME   (e.g. "IP:127.0.0.1,DNS:localhost")
# Writes DIR/ca.pem, DIR/ca.key, DIR/server.pem, DIR/server.key.
set -euo pipefail
dir=$1
san=$2
mkdir -p "$dir"
cd "$dir"
curve=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1)
openssl req -x509 "${curve[@]}" -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Corvantis Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req "${curve[@]}" -nodes -keyout server.key -out server.csr -subj "/CN=corvantis-update-server" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' \
  "$san" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile server.ext 2>/dev/null
rm -f server.csr server.ext ca.srl
