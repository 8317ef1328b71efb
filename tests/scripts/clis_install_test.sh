#!/usr/bin/env bash
# scripts/clis, the install step of make test for the CLIs the contract test
# runs: it stops with advice when Node.js is missing or too old, and runs
# `npm ci` only when tests/clis/node_modules is missing or older than the
# lock file. Runs the real script in a scratch tree with stand-ins for node
# and npm.
set -euo pipefail
src=${1:?source folder}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/scripts" "$tmp/tree/tests/clis" "$tmp/bin"
cp "$src/scripts/clis" "$src/scripts/node-check" "$tmp/tree/scripts/"
touch "$tmp/tree/tests/clis/package.json" "$tmp/tree/tests/clis/package-lock.json"
printf '#!/bin/sh\necho "v$NODE_VERSION"\n' > "$tmp/bin/node"
cat > "$tmp/bin/npm" <<'STUB'
#!/bin/sh
echo "npm $* in $(basename "$PWD")" >> "$CALLS"
[ "$1" = ci ] && mkdir -p node_modules
STUB
chmod +x "$tmp/bin/"*

fails=0
run() { # node version, then the expected exit status and npm calls
  local version=$1 want_rc=$2 want_calls=$3
  : > "$tmp/calls"
  local rc=0
  (cd "$tmp/tree" && PATH="$tmp/bin:/usr/bin:/bin" NODE_VERSION=$version CALLS="$tmp/calls" scripts/clis >"$tmp/out" 2>&1) || rc=$?
  local calls
  calls=$(tr '\n' ';' < "$tmp/calls")
  if [ "$rc" != "$want_rc" ] || [ "$calls" != "$want_calls" ]; then
    echo "FAIL: node '$version': exit $rc, npm calls [$calls]; want exit $want_rc, [$want_calls]"
    sed 's/^/  | /' "$tmp/out"
    fails=$((fails + 1))
  else
    echo "ok: node '$version' -> exit $rc [$calls]"
  fi
}

run 18.19.0 1 ""
grep -q "20.19" "$tmp/out" || { echo "FAIL: the advice names no version"; fails=$((fails + 1)); }
run 20.19.0 0 "npm ci --no-audit --no-fund in clis;"
run 22.1.0 0 ""                                   # installed and up to date
sleep 1; touch "$tmp/tree/tests/clis/package-lock.json"
run 22.1.0 0 "npm ci --no-audit --no-fund in clis;"   # the lock file changed
run 22.1.0 0 ""
exit $((fails > 0))
