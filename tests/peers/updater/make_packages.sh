#!/usr/bin/env bash
# Builds the updater's test packages into OUT_DIR:
#   unsigned.msi  built with wixl
#   tampered.msi  the same, signed with osslsigncode by a self-signed test certificate and then
#                 altered, so that its signature no longer verifies
# Usage: make_packages.sh SOURCE_DIR OUT_DIR
set -euo pipefail
src=$1
out=$2
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf 'installed by the Orvik updater test package\n' > "$work/installed.txt"
(cd "$work" && wixl -o unsigned.msi "$src/test_package.wxs")

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 3650 \
  -subj "/CN=Orvik Updater Test Signer" >/dev/null 2>&1
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -in "$work/unsigned.msi" -out "$work/signed.msi" >/dev/null

# Alter one byte of the message digest among the signature's signed attributes: the signer's
# signature over them no longer verifies. (Wine checks that signature for MSI packages but not the
# packages' content digest, so this is the alteration that every verifier refuses.)
# (verify fails on the self-signed certificate; only its listing is wanted here)
digest=$({ osslsigncode verify -in "$work/signed.msi" 2>/dev/null || true; } | sed -n 's/^[[:space:]]*Message digest: \([0-9A-Fa-f]*\).*/\1/p' | head -n 1)
if [ -z "$digest" ]; then
  echo "make_packages.sh: no signed message digest found in the signed package" >&2
  exit 1
fi
DIGEST=$digest perl -0777 -pe 'BEGIN { $d = pack("H*", $ENV{DIGEST}); ($t = $d) =~ s/^(.{5})(.)/$1 . chr(ord($2) ^ 1)/se }
                               s/\Q$d\E/$t/' "$work/signed.msi" > "$work/tampered.msi"
if cmp -s "$work/signed.msi" "$work/tampered.msi"; then
  echo "make_packages.sh: the signed message digest was not found in the package's bytes" >&2
  exit 1
fi

cp "$work/unsigned.msi" "$work/tampered.msi" "$out/"
