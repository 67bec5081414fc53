#!/bin/sh
# Regenerates the test certificates of this folder with the OpenSSL command line. The keys
# are made in a temporary folder and thrown away: only certificates are kept.
set -eu
out=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

openssl genrsa -out rsa1024.key 1024 2>/dev/null
openssl genrsa -out rsa2048.key 2048 2>/dev/null
openssl genpkey -algorithm SM2 -out sm2.key 2>/dev/null

# RSA 1024, ASCII names, a serial whose top bit is set (its INTEGER gets a leading zero).
openssl req -new -x509 -key rsa1024.key -sha256 -days 3650 -set_serial 0x81020304 \
  -subj "/C=US/O=Example Org/OU=Unit One/title=Signer/CN=rsa1024 test" -out rsa1024.pem
# RSA 2048, Chinese UTF-8 names, a 20-byte serial.
openssl req -new -x509 -key rsa2048.key -sha1 -days 3650 -utf8 \
  -set_serial 0x0102030405060708090A0B0C0D0E0F1011121314 \
  -subj "/C=CN/ST=北京/L=海淀/O=测试公司/OU=研发部/title=工程师/CN=张三" -out rsa2048_cn.pem
# SM2 with SM3, a 24-byte serial that starts with 0xFF (leading zero byte in the DER).
openssl req -new -x509 -key sm2.key -sm3 -sigopt distid:1234567812345678 -days 3650 -utf8 \
  -set_serial 0xFF0000000000000000000000000000000000000000000001 \
  -subj "/C=CN/O=国密测试/OU=SM2 Unit/CN=SM2 签名者" -out sm2.pem
# Version 1 (no extensions), issued by the RSA 1024 certificate.
openssl req -new -key rsa2048.key -subj "/C=CN/CN=version one" -out v1.csr
openssl x509 -req -in v1.csr -CA rsa1024.pem -CAkey rsa1024.key -set_serial 7 -days 3650 \
  -sha256 -out v1.pem 2>/dev/null
# A 64-character commonName fills its slot; two OU values: the later one is kept.
openssl req -new -x509 -key rsa1024.key -sha256 -days 3650 -set_serial 2 \
  -subj "/OU=First Unit Name/OU=B/CN=$(printf 'A%.0s' $(seq 1 64))" -out longcn.pem
# An emailAddress attribute in the names: outside what the reader accepts.
openssl req -new -x509 -key rsa1024.key -sha256 -days 3650 -set_serial 3 \
  -subj "/CN=mail test/emailAddress=a@example.com" -out email.pem
# Valid past 2049: GeneralizedTime, which the reader refuses.
openssl req -new -x509 -key rsa1024.key -sha256 -days 12000 -set_serial 4 \
  -subj "/CN=generalized time" -out gentime.pem

for f in rsa1024 rsa2048_cn sm2 v1 longcn email gentime; do
  openssl x509 -in $f.pem -outform DER -out "$out/$f.der"
done
