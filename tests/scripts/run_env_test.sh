#!/usr/bin/env bash
# The README's ways of overriding a configuration key when starting the
# server must reach the server. Runs the real Makefile and scripts/run in a
# copy of the tree whose heavy steps (packages, the C++ and page builds, the
# migration) are stand-ins, with a stand-in server that reports the
# overrides it was started with.
set -euo pipefail
src=${1:?source folder}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$tmp/tree/scripts" "$tmp/tree/configs" "$tmp/tree/build/release/cmd/server" \
  "$tmp/tree/build/release/cmd/migrate" "$tmp/bin"
cp "$src/Makefile" "$tmp/tree/"
cp "$src/scripts/run" "$tmp/tree/scripts/"
cp "$src/configs/config.yaml.example" "$tmp/tree/configs/"
for stub in scripts/deps scripts/web build/release/cmd/migrate/migrate; do
  printf '#!/bin/sh\nexit 0\n' > "$tmp/tree/$stub"
done
printf '#!/bin/sh\nexit 0\n' > "$tmp/bin/cmake"
cat > "$tmp/tree/build/release/cmd/server/orbana-server" <<'STUB'
#!/usr/bin/env bash
env | grep -E '^(SERVER|DATABASE)\.' | sort > "$REPORT"
STUB
chmod +x "$tmp/tree/scripts/"* "$tmp/bin/cmake" "$tmp/tree/build/release/cmd/"*/*

fails=0
check() { # description, expected report, command...
  local what=$1 want=$2
  shift 2
  : > "$tmp/report"
  (cd "$tmp/tree" && PATH="$tmp/bin:$PATH" REPORT="$tmp/report" "$@" >"$tmp/out" 2>&1) || true
  local got
  got=$(cat "$tmp/report")
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: server saw [$got], want [$want]"
    sed 's/^/  | /' "$tmp/out"
    fails=$((fails + 1))
  else
    echo "ok: $what"
  fi
}

check "env before make run" "SERVER.PORT=8080" env SERVER.PORT=8080 make run
check "make run with the key as a make argument" "SERVER.PORT=8080" make run SERVER.PORT=8080
check "env before scripts/run" "SERVER.PORT=8080" env SERVER.PORT=8080 scripts/run
check "several keys, a value with spaces and quotes" $'DATABASE.PATH=/tmp/a b\'c.db\nSERVER.PORT=9' \
  env "DATABASE.PATH=/tmp/a b'c.db" make run SERVER.PORT=9
check "no override" "" make run

# The address to open is printed as the configuration and its overrides
# give it.
prints() { # description, expected line, command...
  local what=$1 want=$2
  shift 2
  (cd "$tmp/tree" && PATH="$tmp/bin:$PATH" REPORT="$tmp/report" "$@" >"$tmp/out" 2>&1) || true
  if grep -qxF "$want" "$tmp/out"; then
    echo "ok: $what"
  else
    echo "FAIL: $what: no line [$want]"
    sed 's/^/  | /' "$tmp/out"
    fails=$((fails + 1))
  fi
}
prints "the address from the configuration file" \
  "Orbana: open http://127.0.0.1:26305/ in a browser once the server has started" make run
prints "the address with a port override" \
  "Orbana: open http://127.0.0.1:8080/ in a browser once the server has started" make run SERVER.PORT=8080
sed -i 's/^  host: 127.0.0.1$/  host: 0.0.0.0/; s/^  port: 26305$/  port: "9001"/' "$tmp/tree/data/configs/config.yaml"
prints "a wildcard host is opened on loopback" \
  "Orbana: open http://127.0.0.1:9001/ in a browser once the server has started" make run
sed -i 's/^  host: 0.0.0.0$/  host: "::1"/' "$tmp/tree/data/configs/config.yaml"
prints "an IPv6 host is bracketed" \
  "Orbana: open http://[::1]:9001/ in a browser once the server has started" make run
# A server block in flow style, its keys in any case.
sed -i '/^server:/,/^[^ #]/{/^server:/!{/^[ #]/d}}; s/^server:.*$/server: {Port: 8123, host: "::1", mode: release}/' \
  "$tmp/tree/data/configs/config.yaml"
prints "a server block in flow style" \
  "Orbana: open http://[::1]:8123/ in a browser once the server has started" make run
exit $((fails > 0))
