#!/usr/bin/env bash
# Makes the certificates of the TLS test peer in certs/: a root authority, an intermediate one,
# and server certificates that a client must accept or refuse. The authorities' keys are thrown
# away; run it again to replace everything at once.
set -euo pipefail
# A CDPATH exported by the user's shell would send a relative cd elsewhere, or make it print.
unset CDPATH
here=$(cd "$(dirname "$0")" && pwd)
out="$here/certs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

ec_key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

# sign NAME ISSUER EXTENSIONS [START END]: NAME.pem from NAME.key, signed by ISSUER.
sign() {
  local name=$1 issuer=$2 ext=$3 start=${4:-} end=${5:-}
  openssl req -new -key "$name.key" -subj "/CN=$name" -out "$name.csr"
  printf '%b\n' "$ext" > "$name.ext"
  mkdir -p db
  [ -f db/index ] || : > db/index
  [ -f db/serial ] || echo 1000 > db/serial
  cat > "$name.cnf" <<CNF
[ca]
default_ca = test
[test]
database = db/index
serial = db/serial
new_certs_dir = db
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
CNF
  local dates=(-days 36500)
  [ -n "$start" ] && dates=(-startdate "$start" -enddate "$end")
  openssl ca -batch -notext -config "$name.cnf" -cert "$issuer.pem" -keyfile "$issuer.key" \
    -in "$name.csr" -out "$name.pem" -extfile "$name.ext" "${dates[@]}" >/dev/null 2>&1
}

INTERMEDIATE='basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid'
LEAF='basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid'
LOCAL='subjectAltName=DNS:localhost,IP:127.0.0.1'

ec_key root.key
openssl req -new -x509 -key root.key -subj "/CN=Orvik TLS Test Root" -days 36500 -sha256 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out root.pem
ec_key intermediate.key
sign intermediate root "$INTERMEDIATE"

ec_key localhost.key
sign localhost intermediate "$LEAF\nextendedKeyUsage=serverAuth\n$LOCAL"
ec_key wrong-host.key
sign wrong-host intermediate "$LEAF\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:not-this-host.example"
ec_key expired.key
sign expired intermediate "$LEAF\nextendedKeyUsage=serverAuth\n$LOCAL" 20200101000000Z 20210101000000Z
ec_key client-only.key
sign client-only intermediate "$LEAF\nextendedKeyUsage=clientAuth\n$LOCAL"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.key 2>/dev/null
sign rsa intermediate "$LEAF\nextendedKeyUsage=serverAuth\n$LOCAL"

rm -rf "$out"
mkdir -p "$out"
cp root.pem "$out/root.pem"
# What each server presents: its certificate and the intermediate, except "leaf-only", which
# leaves the intermediate out.
for name in localhost wrong-host expired client-only rsa; do
  cat "$name.pem" intermediate.pem > "$out/$name.pem"
  cp "$name.key" "$out/$name.key"
done
cp localhost.pem "$out/leaf-only.pem"
cp localhost.key "$out/leaf-only.key"
chmod 0644 "$out"/*
echo "certificates written to $out"
