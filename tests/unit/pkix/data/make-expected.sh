#!/bin/sh
# Regenerates the expected signed messages from their OpenSSL ASN.1 descriptions.
set -eu
cd "$(dirname "$0")"
for f in rsa_fixed sm2_fixed; do
  openssl asn1parse -genconf $f.cnf -out $f.p7 >/dev/null
done
