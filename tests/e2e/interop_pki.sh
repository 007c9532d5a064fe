#!/bin/sh
# Certificates for the interoperability tests, made with the openssl command in DIR. For each key type (rsa:
# RSA-2048, ec: ECDSA P-256): a root CA, an intermediate CA under it, and under the intermediate a server
# certificate for localhost and 127.0.0.1 and a client certificate, each also as a chain file (leaf, then the
# intermediate). The RSA server certificate names serverAuth as its purpose, the ECDSA one names none. cas.pem
# holds several CAs: an unrelated one and both roots.
set -eu
cd "$1"
cat >req.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[server_rsa]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
[server_ec]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
subjectAltName = DNS:localhost,IP:127.0.0.1
[client]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
CNF

newkey() {
  case $1 in
    rsa) openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$2" ;;
    ec) openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$2" ;;
  esac
}
root() {  # NAME KEYTYPE
  newkey "$2" "$1-key.pem"
  openssl req -config req.cnf -x509 -new -key "$1-key.pem" -subj "/CN=interop $1" -days 2 \
    -extensions ca -out "$1.pem"
}
issue() {  # NAME KEYTYPE ISSUER EXTENSIONS
  newkey "$2" "$1-key.pem"
  openssl req -config req.cnf -new -key "$1-key.pem" -subj "/CN=${5:-interop $1}" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3-key.pem" -set_serial "0x$(openssl rand -hex 8)" \
    -days 2 -extfile req.cnf -extensions "$4" -out "$1.pem" 2>/dev/null
}

root other ec
for type in rsa ec; do
  root "root-$type" "$type"
  issue "inter-$type" "$type" "root-$type" ca
  issue "server-$type" "$type" "inter-$type" "server_$type" localhost
  issue "client-$type" "$type" "inter-$type" client vexactl
  cat "server-$type.pem" "inter-$type.pem" >"server-$type-chain.pem"
  cat "client-$type.pem" "inter-$type.pem" >"client-$type-chain.pem"
done
cat other.pem root-rsa.pem root-ec.pem >cas.pem
