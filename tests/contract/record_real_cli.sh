#!/usr/bin/env bash
# Records what the real Claude CLI and OpenCode print for each failure of
# the model service, run as the server runs them, against the stand-in model
# service:
#
#   tests/contract/record_real_cli.sh BUILD_DIR OUT_DIR
#
# BUILD_DIR holds tests/contract/model-service; the CLI is the one
# scripts/clis installs. Each case leaves OUT_DIR/<case>.stdout.jsonl,
# .stderr.txt, .exit_code and .requests.jsonl (where the CLI asked the
# service), and for the refreshes the login file the CLI left.
# It runs in a network namespace of its own with only loopback, where the
# services' host names resolve to 127.0.0.1 and the stand-in answers HTTPS
# with a CA the CLI is told to trust: as root, or as a user where the
# machine allows user namespaces.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)

if [ -z "${ORBANA_IN_NETNS:-}" ]; then
  if [ "$(id -u)" = 0 ]; then
    exec env ORBANA_IN_NETNS=1 unshare --net --mount "$0" "$build" "$out"
  fi
  exec env ORBANA_IN_NETNS=1 unshare --map-root-user --net --mount "$0" "$build" "$out"
fi

arch=$(uname -m | sed 's/x86_64/x64/;s/aarch64/arm64/')
claude="$root/tests/clis/node_modules/@anthropic-ai/claude-code-linux-$arch/claude"
opencode="$root/tests/clis/node_modules/opencode-linux-$arch/bin/opencode"
[ -x "$claude" ] && [ -x "$opencode" ] || { echo "no Claude CLI or OpenCode under tests/clis: run scripts/clis" >&2; exit 1; }

# A fixed place, so that the paths the CLI prints are the same on each run.
work=/tmp/orbana-real-cli
rm -rf "$work"
mkdir -p "$work/service"
ip link set lo up
mount --make-rprivate /
echo "127.0.0.1 localhost api.anthropic.com platform.claude.com console.anthropic.com claude.ai" > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts

"$build/tests/contract/model-service" --dir "$work/service" --tls-port 443 &
service=$!
trap 'kill $service' EXIT
for _ in $(seq 100); do [ -f "$work/service/port" ] && break; sleep 0.05; done
port=$(cat "$work/service/port")

session=5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f
future=4102444800000 # 2100-01-01, in milliseconds

# run CASE LOGIN SCRIPT [--resume]
#   LOGIN: key-env, token-env (ANTHROPIC_BASE_URL and ANTHROPIC_AUTH_TOKEN, as
#   the server sets them from a base agent), key-state, oauth, oauth-expired,
#   none. EXTRA_ENV: one more variable for the CLI.
run() {
  local name=$1 login=$2 script=$3 mode=${4:---session-id}
  local home="$work/home/$name"
  mkdir -p "$home/.claude" "$home/project"
  # The case's name makes each script differ from the one before.
  jq -c --arg case "$name" '. + {case: $case}' <<< "$script" > "$work/service/script.json"
  : > "$work/service/requests.jsonl"
  local -a env=(HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 TZ=UTC
    IS_SANDBOX=1 CLAUDE_NO_INTERACTIVE=1 NODE_EXTRA_CA_CERTS="$work/service/ca.pem"
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1
    DISABLE_ERROR_REPORTING=1 CLAUDE_CODE_MAX_RETRIES=2 ${EXTRA_ENV:-})
  case $login in
    key-env) env+=(ANTHROPIC_API_KEY=sk-ant-api03-standin-key) ;;
    token-env) env+=(ANTHROPIC_BASE_URL="http://127.0.0.1:$port" ANTHROPIC_AUTH_TOKEN=sk-ant-api03-standin-token) ;;
    key-state) echo '{"primaryApiKey":"sk-ant-api03-standin-state"}' > "$home/.claude.json" ;;
    oauth | oauth-expired)
      local expires=$future
      [ "$login" = oauth-expired ] && expires=1000
      printf '{"claudeAiOauth":{"accessToken":"sk-ant-oat01-standin","refreshToken":"sk-ant-ort01-standin","expiresAt":%s,"scopes":["user:inference","user:profile"],"subscriptionType":"max"}}' \
        "$expires" > "$home/.claude/.credentials.json" ;;
    none) ;;
  esac
  local code=0
  (cd "$home/project" && echo "Say hello." | env -i "${env[@]}" "$claude" --print --output-format stream-json \
    --verbose --include-partial-messages --dangerously-skip-permissions "$mode" "$session" \
    > "$out/$name.stdout.jsonl" 2> "$out/$name.stderr.txt") || code=$?
  echo "$code" > "$out/$name.exit_code"
  jq -c "{method, path}" "$work/service/requests.jsonl" > "$out/$name.requests.jsonl"
  echo "$name: exit $code, $(wc -l < "$work/service/requests.jsonl") requests" >&2
}

run reply key-env '{"messages":[{"text":"Hello."}]}'
run tool_call key-env '{"messages":[{"tool":"Bash","input":{"command":"echo tool-ran","description":"Echo"}},{"text":"It ran."}]}'
run not_logged_in none '{}'
run unauthorized_key key-env '{"messages":[{"fail":"401"}]}'
run unauthorized_key_in_state key-state '{"messages":[{"fail":"401"}]}'
run unauthorized_token token-env '{"messages":[{"fail":"401"}]}'
run unauthorized_oauth oauth '{"messages":[{"fail":"401"}],"token":"refuse"}'
run expired_refresh_refused oauth-expired '{"messages":[{"fail":"401"}],"token":"refuse"}'
run expired_refresh_granted oauth-expired '{"messages":[{"text":"Hello after a refresh."}]}'
cp "$work/home/expired_refresh_granted/.claude/.credentials.json" "$out/expired_refresh_granted.credentials.json"
cp "$work/home/expired_refresh_refused/.claude/.credentials.json" "$out/expired_refresh_refused.credentials.json"
run usage_limit_oauth oauth '{"messages":[{"fail":"usage"}]}'
run usage_limit_key key-env '{"messages":[{"fail":"usage"}]}'
run rate_limit_key key-env '{"messages":[{"fail":"429"}]}'
run rate_limit_oauth oauth '{"messages":[{"fail":"429"}]}'
run overloaded key-env '{"messages":[{"fail":"529"}]}'
run overloaded_base_url token-env '{"messages":[{"fail":"529"}]}'
run server_error key-env '{"messages":[{"fail":"500"}]}'
run prompt_too_long key-env '{"messages":[{"fail":"too_long"}]}'
run resume_missing key-env '{}' --resume
# The CLI's own number of tries, about three minutes of them.
EXTRA_ENV=CLAUDE_CODE_MAX_RETRIES=10 run overloaded_ten_tries key-env '{"messages":[{"fail":"529"}]}'
# The default time a request may take is ten minutes.
EXTRA_ENV=API_TIMEOUT_MS=3000 run hang key-env '{"messages":[{"hang":true}]}'

# OpenCode in its ACP mode, its provider and model given in
# OPENCODE_CONFIG_CONTENT as the server gives them; the stand-in's chat
# completions API is the provider. Cases are named opencode_<case>.
run_opencode() {
  local name=opencode_$1 script=$2
  local home="$work/home/$name"
  mkdir -p "$home/project" "$home/config"
  jq -c --arg case "$name" '. + {case: $case}' <<< "$script" > "$work/service/script.json"
  : > "$work/service/requests.jsonl"
  local config
  config=$(jq -cn --arg url "http://127.0.0.1:$port/v1" '{provider: {orbana: {name: "Orbana Provider",
    npm: "@ai-sdk/openai-compatible", options: {apiKey: "sk-standin-opencode-key-0123456789", baseURL: $url},
    models: {"stand-in": {id: "stand-in", name: "stand-in"}}}}, model: "orbana/stand-in"}')
  local code=0
  (cd "$home/project" && env -i HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 TZ=UTC \
    OPENCODE_PURE=1 OPENCODE_CONFIG_DIR="$home/config" OPENCODE_CONFIG_CONTENT="$config" \
    OPENCODE_DISABLE_AUTOUPDATE=1 OPENCODE_DISABLE_MODELS_FETCH=1 OPENCODE_DISABLE_LSP_DOWNLOAD=1 \
    OPENCODE_DISABLE_DEFAULT_PLUGINS=1 \
    "$build/tests/contract/acp-client" "Say hello." "$opencode" acp \
    > "$out/$name.stdout.jsonl" 2> "$out/$name.stderr.txt") || code=$?
  echo "$code" > "$out/$name.exit_code"
  jq -c "{method, path}" "$work/service/requests.jsonl" > "$out/$name.requests.jsonl"
  echo "$name: exit $code, $(wc -l < "$work/service/requests.jsonl") requests" >&2
}

run_opencode reply '{"chat":[{"text":"Hello."}]}'
run_opencode unauthorized '{"chat":[{"fail":"401"}]}'
run_opencode usage_limit '{"chat":[{"fail":"usage"}]}'
run_opencode rate_limit '{"chat":[{"fail":"429"}]}'
run_opencode server_error '{"chat":[{"fail":"500"}]}'
run_opencode prompt_too_long '{"chat":[{"fail":"too_long"}]}'
