#!/usr/bin/env bash
# The main job: installs what is needed, builds, and shows kelm at work on
# this machine: a development management service with a fresh CA on a
# loopback address of its own, and `kelm init` registering against it with
# a setup key. The resulting configuration file is shown with its keys
# masked. Everything started here is stopped again.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh

bin=$PWD/build/bin
work=$(mktemp -d /tmp/kelm-demo-XXXXXX)
addr="127.$((10 + RANDOM % 50)).$((RANDOM % 256)).$((1 + RANDOM % 254))"
setup_key="demo-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== a CA and a certificate for $addr"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$work/ca.key" -out "$work/ca.crt" -days 1 \
  -subj "/CN=kelm demo CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req "${ec[@]}" -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=$addr" 2>/dev/null
printf 'subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$addr" >"$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
  -CAcreateserial -out "$work/server.crt" -days 1 -extfile "$work/ext" 2>/dev/null

echo "== the development management service on $addr (ports 7443 and 443)"
"$bin/kelm-devserver" --address "$addr" --cert "$work/server.crt" --key "$work/server.key" \
  --setup-key "$setup_key" </dev/null >"$work/devserver.out" 2>"$work/devserver.log" &
server_pid=$!
for _ in $(seq 100); do
  grep -qx ready "$work/devserver.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/devserver.log" >&2; exit 1; }
  sleep 0.1
done
grep -qx ready "$work/devserver.out"

config="$work/Kelm/config.json"
echo "== kelm version"
"$bin/kelm" version
echo "== kelm init --server $addr --config $config --setup-key (the demo's key)"
SSL_CERT_FILE="$work/ca.crt" "$bin/kelm" init --server "$addr" --config "$config" \
  --setup-key "$setup_key"

echo "== $config (keys masked)"
sed -E 's/("(PrivateKey|PreSharedKey)": )"[^"]+"/\1"********"/' "$config"
echo
