#!/usr/bin/env bash
# A test CA and three server certificates in the folder given: good (for
# 127.0.0.1, signed by the CA), other (signed by the CA, for another name)
# and self (self-signed for 127.0.0.1, trusted by nobody).
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Veskar test CA" \
  -keyout ca.key -out ca.pem 2>/dev/null
sign() { # name subjectAltName
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$1" -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\n' "$2" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
sign good "IP:127.0.0.1"
sign other "DNS:other.invalid"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=self" \
  -addext "subjectAltName=IP:127.0.0.1" -keyout self.key -out self.pem 2>/dev/null
