#!/usr/bin/env bash
# scripts/web, the page build step of make run and make test: it stops with
# advice when Node.js is missing or too old, installs only when the lock file
# changed, and builds only when a source is newer than the built page. Runs
# the real script in a scratch tree with stand-ins for node and npm.
set -euo pipefail
src=${1:?source folder}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/tree/scripts" "$tmp/tree/webui/src" "$tmp/tree/webui/public" "$tmp/bin"
cp "$src/scripts/web" "$src/scripts/node-check" "$tmp/tree/scripts/"
touch "$tmp/tree/webui/index.html" "$tmp/tree/webui/vite.config.ts" "$tmp/tree/webui/tsconfig.json" \
  "$tmp/tree/webui/package-lock.json" "$tmp/tree/webui/src/main.tsx"
printf '#!/bin/sh\necho "v$NODE_VERSION"\n' > "$tmp/bin/node"
cat > "$tmp/bin/npm" <<'STUB'
#!/bin/sh
echo "npm $*" >> "$CALLS"
case "$1" in
  ci) mkdir -p node_modules ;;
  run) mkdir -p ../web && touch ../web/index.html ;;
esac
STUB
chmod +x "$tmp/bin/"*

fails=0
run() { # node version, then the expected exit status and npm calls
  local version=$1 want_rc=$2 want_calls=$3
  : > "$tmp/calls"
  local rc=0
  (cd "$tmp/tree" && PATH="$tmp/bin:/usr/bin:/bin" NODE_VERSION=$version CALLS="$tmp/calls" scripts/web >"$tmp/out" 2>&1) || rc=$?
  local calls
  calls=$(tr '\n' ';' < "$tmp/calls")
  if [ "$rc" != "$want_rc" ] || [ "$calls" != "$want_calls" ]; then
    echo "FAIL: node $version: exit $rc, npm calls [$calls]; want exit $want_rc, [$want_calls]"
    sed 's/^/  | /' "$tmp/out"
    fails=$((fails + 1))
  else
    echo "ok: node $version -> exit $rc [$calls]"
  fi
}

run 18.19.0 1 ""
grep -q "20.19" "$tmp/out" || { echo "FAIL: the advice names no version"; fails=$((fails + 1)); }
run 20.18.1 1 ""
run 20.19.0 0 "npm ci --no-audit --no-fund;npm run build;"
run 22.1.0 0 ""                                   # up to date: nothing to do
sleep 1; touch "$tmp/tree/webui/src/main.tsx"
run 22.1.0 0 "npm run build;"                     # a source changed
sleep 1; touch "$tmp/tree/webui/package-lock.json"
run 22.1.0 0 "npm ci --no-audit --no-fund;npm run build;"   # the lock file changed
exit $((fails > 0))
