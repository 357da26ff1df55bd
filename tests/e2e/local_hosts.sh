# Sourced by the scripts that serve test hosts over HTTPS inside a private mount and network
# namespace (tests/e2e/page_api.sh, tests/e2e/update.sh, bench/window_memory.sh).
#
#   serve_hosts_locally WORK NAME...
#
# Brings up the namespace's loopback link (with one more IPv4 address: the resolver answers only
# for address families the system has beyond loopback, AI_ADDRCONFIG), makes a test CA and one
# certificate for every NAME (WORK/ca.pem, WORK/host.key, WORK/host.pem), points the names at
# 127.0.0.1 in /etc/hosts and trusts the CA, all in this namespace only.
serve_hosts_locally() {
  local work=$1
  shift
  ip link set lo up
  ip addr add 10.213.0.1/32 dev lo
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tolvek test CA" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$1" -keyout "$work/host.key" -out "$work/host.csr" 2>/dev/null
  local names
  names=$(printf 'DNS:%s,' "$@")
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "${names%,}" >"$work/ext"
  openssl x509 -req -in "$work/host.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
    -extfile "$work/ext" -out "$work/host.pem" 2>/dev/null
  printf '127.0.0.1 localhost %s\n::1 localhost\n' "$*" >"$work/hosts"
  mount --bind "$work/hosts" /etc/hosts
  local bundle
  for bundle in /etc/ssl/certs/ca-certificates.crt /etc/pki/tls/certs/ca-bundle.crt; do
    if [ -f "$bundle" ]; then mount --bind "$work/ca.pem" "$bundle"; fi
  done
}
