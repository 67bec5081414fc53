# Sourced by tests/ossl/run and the bench: two fresh virtual keys in $work/keys.
#  key 1 ($serial1, family 1): application Lab, container Sm2 with an SM2 signing pair and its
#    certificate, an SM2 encryption pair and its certificate; PIN $PIN1.
#  key 2 ($serial2, family 2): its factory application APP0, container Rsa with an RSA-2048
#    signing pair and its certificate; the factory user PIN $PIN2.
# Certificates come from a throw-away CA made by OpenSSL ($work/ca.pem, $work/ca.key).
settings=${KORVEX_SETTINGS:-$root/config/dev-settings.conf}
setting() { sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*\(.*[^[:space:]]\)[[:space:]]*$/\1/p" "$settings" | tail -1; }
mkdir -p "$work/keys" "$work/trace"
export KORVEX_VKEY_DIR=$work/keys KORVEX_TRACE_DIR=$work/trace
tag=$(printf '%06d' $(( $$ % 1000000 )))
serial1=KXS1${tag}0001 serial2=TLR2${tag}0002
export OSSL_AUTH=$(setting default_dev_auth_key) OSSL_ADMIN1='Admin#Pin1' PIN1='User#Pin1'
export PIN2=$(setting default_user_pin)
setup_keys() {
  local sk=$skftool
  "$sk" vkey create --family 1 --serial "$serial1" "$work/keys/k1.vkey" >/dev/null &&
    "$sk" vkey create --family 2 --model RMX-01 --serial "$serial2" "$work/keys/k2.vkey" >/dev/null &&
    "$sk" app create --serial "$serial1" --app Lab --auth-key-env OSSL_AUTH --admin-pin-env OSSL_ADMIN1 \
      --user-pin-env PIN1 >/dev/null &&
    "$sk" container create --serial "$serial1" --app Lab --container Sm2 --pin-env PIN1 >/dev/null &&
    "$sk" keygen --serial "$serial1" --app Lab --container Sm2 --alg sm2 --pin-env PIN1 >/dev/null &&
    "$sk" container create --serial "$serial2" --app APP0 --container Rsa --pin-env PIN2 >/dev/null &&
    "$sk" keygen --serial "$serial2" --app APP0 --container Rsa --alg rsa2048 --pin-env PIN2 >/dev/null || return 1
  openssl req -x509 -newkey rsa:2048 -noenc -keyout "$work/ca.key" -subj "/CN=Korvex provider test CA" -days 2 \
    -out "$work/ca.pem" >/dev/null 2>&1 || return 1
  "$sk" pubkey --serial "$serial1" --app Lab --container Sm2 --out "$work/sm2.pub" >/dev/null &&
    "$sk" pubkey --serial "$serial2" --app APP0 --container Rsa --out "$work/rsa.pub" >/dev/null || return 1
  openssl x509 -new -subj "/CN=sm2 signer" -force_pubkey "$work/sm2.pub" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -days 2 -out "$work/sm2.pem" >/dev/null 2>&1 &&
    openssl x509 -new -subj "/CN=rsa signer" -force_pubkey "$work/rsa.pub" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
      -days 2 -extfile <(printf 'keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=clientAuth\n') \
      -out "$work/rsa.pem" >/dev/null 2>&1 || return 1
  "$sk" cert import --serial "$serial1" --app Lab --container Sm2 --in "$work/sm2.pem" --pin-env PIN1 >/dev/null &&
    "$sk" cert import --serial "$serial2" --app APP0 --container Rsa --in "$work/rsa.pem" --pin-env PIN2 >/dev/null ||
    return 1
  # The SM2 encryption pair: made by OpenSSL, imported enveloped to the signing key, certified.
  openssl genpkey -algorithm SM2 -out "$work/enc.key" 2>/dev/null &&
    openssl pkey -in "$work/enc.key" -pubout -out "$work/enc.pub" 2>/dev/null &&
    "$sk" import-enc --serial "$serial1" --app Lab --container Sm2 --in "$work/enc.key" --pin-env PIN1 >/dev/null &&
    openssl x509 -new -subj "/CN=sm2 encryption" -force_pubkey "$work/enc.pub" -CA "$work/ca.pem" \
      -CAkey "$work/ca.key" -days 2 -out "$work/enc.pem" >/dev/null 2>&1 &&
    "$sk" cert import --serial "$serial1" --app Lab --container Sm2 --kind enc --in "$work/enc.pem" \
      --pin-env PIN1 >/dev/null || return 1
  rm -f "$work/enc.key"
  umask 077
  printf '%s\n' "$PIN1" >"$work/pin1" && printf '%s\n' "$PIN2" >"$work/pin2"
}
