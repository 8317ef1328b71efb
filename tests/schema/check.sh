#!/usr/bin/env bash
# Checks the versioned schema in sql-change against real databases. For each
# dialect: every up part in version order on a fresh database, a probe that
# writes and reads every table with the repositories' own statements, the
# writes the schema must refuse, every down part newest first (which must
# leave no table), then every up part once more. SQLite always; MariaDB when
# ORBANA_TEST_MYSQL_SOCKET is set (scripts/peers sets it).
# Usage: check.sh SOURCE_DIR
set -euo pipefail

root=${1:?usage: check.sh SOURCE_DIR}
changes=$root/sql-change
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d /tmp/orbana-schema.XXXXXX)
dialect= sqlite_db= mysql_db=

fail() { echo "FAIL ($dialect): $*" >&2; exit 1; }

mariadb_cmd() {
  MYSQL_PWD=$ORBANA_TEST_MYSQL_PASSWORD mariadb --no-defaults --socket="$ORBANA_TEST_MYSQL_SOCKET" \
    -u"$ORBANA_TEST_MYSQL_USER" -N -B "$@"
}

cleanup() {
  if [ -n "$mysql_db" ]; then mariadb_cmd -e "DROP DATABASE IF EXISTS \`$mysql_db\`" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

expected_tables=$(LC_ALL=C sort <<'EOF'
projects
threads
messages
artifacts
agent_invocations
invocation_content_blocks
human_tasks
im_sessions
base_agents
agent_configs
workflow_templates
commands
rules
subagents
settings
skills
skill_registries
knowledge_bases
agent_command_bindings
agent_rule_bindings
agent_settings_bindings
agent_subagent_bindings
agent_skill_bindings
command_skill_bindings
subagent_skill_bindings
markets
team_package_versions
waiting_messages
removed_agent_roles
im_cards
EOF
)

# The migration files of the current dialect across all version folders,
# oldest first. Versions must rise strictly, also from one folder to the next.
migrations() {
  local last=0 version_dir name v
  while read -r version_dir; do
    [ -d "$changes/$version_dir/$dialect" ] || fail "$version_dir has no $dialect folder"
    while read -r name; do
      [[ $name =~ ^([0-9]+)_[a-z0-9_]+\.sql$ ]] || fail "$version_dir/$dialect/$name is not named NNNNN_snake_name.sql"
      v=$((10#${BASH_REMATCH[1]}))
      ((v > last)) || fail "$version_dir/$dialect/$name: version $v does not follow $last"
      last=$v
      echo "$changes/$version_dir/$dialect/$name"
    done < <(ls "$changes/$version_dir/$dialect" | grep '\.sql$' | sort -n)
  done < <(ls "$changes" | grep '^v' | sort -V)
}

# One part ("up" or "down") of a migration file.
part() {
  awk -v want="$2" -v file="$1" '
    { line = $0; gsub(/^[ \t]+|[ \t\r]+$/, "", line) }
    line == "-- +orbana Up"   { ups++; if (downs) bad = 1; in_part = "up"; next }
    line == "-- +orbana Down" { downs++; in_part = "down"; next }
    in_part == "" && line != "" && line !~ /^--/ { bad = 1 }
    in_part == want { print; if (line != "" && line !~ /^--/) body = 1 }
    END {
      if (bad || ups != 1 || downs != 1) {
        print file ": needs comments only, one \"-- +orbana Up\" line, then one \"-- +orbana Down\" line" > "/dev/stderr"; exit 1
      }
      if (!body) { print file ": empty " want " part" > "/dev/stderr"; exit 1 }
    }' "$1"
}

# Runs SQL from stdin on the current database; rows come out as a|b|c.
run_sql() {
  case $dialect in
    sqlite) sqlite3 -bail "$sqlite_db" ;;
    mysql) mariadb_cmd "$mysql_db" | tr '\t' '|' ;;
  esac
}

# Each file runs as one batch; on SQLite inside its own transaction, as the
# migration runner does.
apply() {
  local file=$1 which=$2 sql
  sql=$(part "$file" "$which") || fail "cannot read the $which part of $file"
  if [ "$dialect" = sqlite ]; then sql=$'BEGIN;\n'"$sql"$'\nCOMMIT;'; fi
  run_sql <<<"$sql" >/dev/null || fail "$which part of $file"
}

tables() {
  case $dialect in
    sqlite) run_sql <<<"SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%';" ;;
    mysql) run_sql <<<"SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE();" ;;
  esac | LC_ALL=C sort
}

# The statement must fail, and for the reason given (a pattern of the error).
refuses() {
  local what=$1 reason=$2 sql=$3 err
  if [ "$dialect" = sqlite ]; then sql="PRAGMA foreign_keys = ON; $sql"; fi
  if err=$(run_sql <<<"$sql" 2>&1 >/dev/null); then fail "accepted $what"; fi
  grep -Eq "$reason" <<<"$err" || fail "refused $what for another reason: $err"
}

check_dialect() {
  local files file n
  files=$(migrations)
  [ -n "$files" ] || fail "no migration files"
  n=$(wc -l <<<"$files")

  while read -r file; do apply "$file" up; done <<<"$files"
  diff <(echo "$expected_tables") <(tables) >&2 || fail "tables after every up part differ (< expected, > found)"

  diff "$here/probe.expected" <(run_sql <"$here/probe_$dialect.sql") >&2 || fail "probe differs (< expected, > found)"

  local t cols now
  if [ "$dialect" = sqlite ]; then now="'2026-03-01 10:00:00 +0800 CST'"; else now="'2026-03-01 10:00:00'"; fi
  while IFS=: read -r t cols; do
    refuses "a second $t row with a taken name" "UNIQUE constraint failed: $t\.name|Duplicate entry .* for key 'uq_${t}_name'" \
      "INSERT INTO $t ($cols) SELECT '99999999-0000-4000-8000-000000000001', ${cols#id, } FROM $t WHERE name = (SELECT MIN(name) FROM $t);"
  done <<'EOF'
commands:id, name, description, created_at, updated_at
rules:id, name, description, created_at, updated_at
subagents:id, name, description, created_at, updated_at
settings:id, name, description, directory_path, created_at, updated_at
skills:id, name, description, tags, source_type, source_registry_id, author_id, project_id, supported_agents, use_count, status, is_public, created_at, updated_at
skill_registries:id, name, display_name, type, url, auth_config, sync_interval, last_sync_at, sync_status, skill_count, status, created_at
knowledge_bases:id, name, display_name, description, type, config, query_endpoint, status, query_count, created_at, updated_at
EOF
  local orphan="FOREIGN KEY constraint failed|foreign key constraint fails"
  refuses "a content block of a run that was never stored" "$orphan" \
    "INSERT INTO invocation_content_blocks (id, invocation_id, type, content, tool_name, tool_id, input, output, is_error, status,
       timestamp, started_at, completed_at, created_at)
     VALUES ('text-1-1', '99999999-0000-4000-8000-000000000002', 'text', 'x', '', '', NULL, '', 0, '', 1, 0, 0, $now);"
  refuses "a human task of a run that was never stored" "$orphan" \
    "INSERT INTO human_tasks (id, thread_id, invocation_id, agent_config_id, agent_name, wait_reason, status, created_at, completed_at,
       project_id, project_name, thread_name)
     VALUES ('99999999-0000-4000-8000-000000000003', '99999999-0000-4000-8000-000000000004', '99999999-0000-4000-8000-000000000002',
       '99999999-0000-4000-8000-000000000005', '', '', 'pending', '2026-03-01 10:15:30', NULL, NULL, '', '');"

  refuses "a second waiting message in the same place of its thread" \
    "UNIQUE constraint failed: waiting_messages\.thread_id|Duplicate entry .* for key 'uq_waiting_messages_thread_id_seq'" \
    "INSERT INTO waiting_messages (id, thread_id, seq, author, content, bytes, kept, created_at)
     VALUES ('99999999-0000-4000-8000-000000000006', 't', 1, '', 'a', 1, 1, $now),
            ('99999999-0000-4000-8000-000000000007', 't', 1, '', 'b', 1, 1, $now);"

  while read -r file; do apply "$file" down; done < <(tac <<<"$files")
  [ -z "$(tables)" ] || fail "tables left after every down part: $(tables | tr '\n' ' ')"

  while read -r file; do apply "$file" up; done <<<"$files"
  diff <(echo "$expected_tables") <(tables) >&2 || fail "tables after up, down and up again differ"

  echo "ok ($dialect): $n migrations up, probed, down to an empty database, up again"
}

dialect=layout
# Both dialects hold the same migrations, so a MySQL install reaches the same
# versions as a SQLite one.
for version_dir in $(ls "$changes" | grep '^v'); do
  diff <(ls "$changes/$version_dir/sqlite") <(ls "$changes/$version_dir/mysql") >&2 \
    || fail "$version_dir: the sqlite and mysql folders hold different files (< sqlite, > mysql)"
done

dialect=sqlite
sqlite_db=$work/orbana.db
check_dialect

dialect=mysql
if [ -z "${ORBANA_TEST_MYSQL_SOCKET:-}" ] || [ -z "${ORBANA_TEST_MYSQL_USER:-}" ] || [ -z "${ORBANA_TEST_MYSQL_PASSWORD+set}" ]; then
  [ "${CI:-}" != true ] || fail "CI=true but ORBANA_TEST_MYSQL_SOCKET, ORBANA_TEST_MYSQL_USER or ORBANA_TEST_MYSQL_PASSWORD is not set"
  echo "skip (mysql): no MariaDB given (run under scripts/peers)"
  exit 0
fi
mysql_db=orbana_schema_$$_$RANDOM
mariadb_cmd -e "CREATE DATABASE \`$mysql_db\`" || { mysql_db=; fail "cannot create database"; }
check_dialect
