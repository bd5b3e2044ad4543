# Sourced by the bench scripts, first: `source "$(dirname "$0")/bench_env.sh"`.
# Sets `root` (the checkout) and `work`, a temporary folder that is removed on
# exit, after the development pool if the script started one.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
pool_pid=
bench_cleanup() {
  [ -n "$pool_pid" ] && kill "$pool_pid" 2>/dev/null && wait "$pool_pid" 2>/dev/null
  rm -rf "$work"
}
trap bench_cleanup EXIT

# build_tool BUILD TARGET: builds the bench program there and sets `tool` to it.
build_tool() {
  cmake -S "$root" -B "$1" >/dev/null
  cmake --build "$1" --target "$2" -j 4 >/dev/null
  tool=$1/bench/$2
}

# The development pool on loopback HTTPS, its state in $work/pool; sets `base`
# and makes its CA the one trusted.
start_pool() {
  mkdir "$work/pool"
  python3 "$root/tests/pool/pool_server.py" --state-dir "$work/pool" &
  pool_pid=$!
  for _ in $(seq 300); do [ -f "$work/pool/port" ] && break; sleep 0.1; done
  base="https://127.0.0.1:$(cat "$work/pool/port")"
  export SSL_CERT_FILE=$work/pool/ca.pem
}

# pool_control NAME JSON: POST to the pool's control endpoint; prints the answer.
pool_control() {
  curl -sS --cacert "$work/pool/ca.pem" -H 'Content-Type: application/json' -d "$2" "$base/_control/$1"
}

# The median and the largest of the numbers given as arguments.
median_of() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
largest_of() { printf '%s\n' "$@" | sort -n | tail -1; }
