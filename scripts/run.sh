#!/usr/bin/env bash
# Builds the system and runs it on local defaults: a throwaway PostgreSQL
# cluster with the schema and a sample company, its users and an access code,
# a fresh RSA key pair and TLS certificate, and castellan on 127.0.0.1 in the
# foreground (plain port 9736, TLS port 9738), with the relay ferryman beside
# it (account relay2, client port 9750, audio ports from 6900, its routes in a
# database of its own). Ctrl-C stops both; the database and every generated
# file are removed on the way out.
#
# Before that, while castellan runs in the background, a short scripted
# session of stand-in clients (standin_session) logs in a relay, the encoder
# and the captioner, joins the access code and takes caption control, and
# prints what castellan answered.
#
# Environment: VORO_PLAIN_PORT, VORO_TLS_PORT override the two ports;
# VORO_PG_BINDIR names the PostgreSQL server binaries; VORO_RUN_ONCE=1 stops
# castellan after the scripted session instead of keeping it in the
# foreground (the exit status is then the session's).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
"$root/scripts/install-deps.sh"
export CCACHE_DIR="${CCACHE_DIR:-$root/.cache/ccache}"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target castellan ferryman standin_session

castellan_bin="$root/build/castellan/castellan"
session_bin="$root/build/tests/standins/standin_session"
ferryman_bin="$root/build/ferryman/ferryman"
[[ -x "$ferryman_bin" ]] || { echo "ferryman was not built" >&2; exit 1; }
[[ -x "$castellan_bin" ]] || { echo "castellan was not built" >&2; exit 1; }
[[ -x "$session_bin" ]] || { echo "standin_session was not built" >&2; exit 1; }
sql_dir="$root/castellan/db"
plain_port="${VORO_PLAIN_PORT:-9736}"
tls_port="${VORO_TLS_PORT:-9738}"
relay_port="${VORO_RELAY_PORT:-9750}"
relay_rtp="${VORO_RELAY_RTP_PORT:-6900}"

# --- the temporary folder and the clean-up --------------------------------
# Secrets (passwords, keys, settings files) live here: only the user may look in.
work=$(mktemp -d /tmp/voro-run.XXXXXX)
chmod 700 "$work"
pg_bin=""
pg_data="$work/pg/data"
as_pg=()
pg_started=0
castellan_pid=""
ferryman_pid=""

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [[ -n "$ferryman_pid" ]] && kill -0 "$ferryman_pid" 2>/dev/null; then
    kill -TERM "$ferryman_pid" 2>/dev/null || true
    wait "$ferryman_pid" 2>/dev/null || true
  fi
  if [[ -n "$castellan_pid" ]] && kill -0 "$castellan_pid" 2>/dev/null; then
    kill -TERM "$castellan_pid" 2>/dev/null || true
    wait "$castellan_pid" 2>/dev/null || true
  fi
  if ((pg_started)); then
    "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pg_data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  echo "stopped; removed $work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- PostgreSQL -------------------------------------------------------------
find_pg_bin() {
  if [[ -n "${VORO_PG_BINDIR:-}" ]]; then echo "$VORO_PG_BINDIR"; return; fi
  local best=""
  for d in /usr/lib/postgresql/*/bin; do
    [[ -x "$d/initdb" ]] && best="$d"
  done
  [[ -n "$best" ]] && { echo "$best"; return; }
  dirname "$(command -v initdb)"
}
pg_bin=$(find_pg_bin)

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
random_secret() { openssl rand -hex 12; }

mkdir -p "$work/pg"
if [[ $(id -u) -eq 0 ]]; then
  # The database server's user must reach its own folder, but lists nothing else.
  chmod 711 "$work"
  chown postgres "$work/pg"
  chmod 700 "$work/pg"
  as_pg=(runuser -u postgres --)
fi
pg_super_pw=$(random_secret)
# Written with no rights for anyone else from the start.
(umask 077 && printf '%s\n' "$pg_super_pw" >"$work/pg/pw")
[[ $(id -u) -eq 0 ]] && chown postgres "$work/pg/pw"
"${as_pg[@]}" "$pg_bin/initdb" -D "$pg_data" -U postgres --pwfile="$work/pg/pw" \
  --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$work/pg/initdb.log" 2>&1 ||
  { cat "$work/pg/initdb.log" >&2; exit 1; }
rm -f "$work/pg/pw"

pg_port=$(free_port)
"${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pg_data" -l "$work/pg/server.log" -w \
  -o "-p $pg_port -k $work/pg -c listen_addresses=127.0.0.1" start >/dev/null ||
  { cat "$work/pg/server.log" >&2; exit 1; }
pg_started=1

# Files go in on standard input: the server's user need not read our tree.
psql_super() {
  "${as_pg[@]}" psql -X -q -v ON_ERROR_STOP=1 -h "$work/pg" -p "$pg_port" -U postgres "$@"
}

db_name=voro
db_role=castellan
db_pw=$(random_secret)
# The role's password goes in on standard input, never on a command line
# that every user's ps can read (it is hex, so it needs no quoting).
make_server_role() {
  { printf '\\set server_password %s\n' "$db_pw"; cat "$sql_dir/server_role.sql"; } |
    psql_super -d "$1" -v server_role="$db_role" -f - >/dev/null
}
psql_super -d postgres -c "CREATE DATABASE $db_name"
psql_super -d "$db_name" -1 -f - <"$sql_dir/schema.sql" >/dev/null
make_server_role "$db_name"
# The relay keeps its route table in a database of its own.
relay_db=voro_relay
psql_super -d postgres -c "CREATE DATABASE $relay_db"
psql_super -d "$relay_db" -1 -f - <"$sql_dir/schema.sql" >/dev/null
make_server_role "$relay_db"

# --- the sample company -----------------------------------------------------
company=SampleCo
access_code=NEWS
declare -A user_type=([encoder1]=encoder [captioner1]=captioner [monitor1]=monitor [relay1]=relay [relay2]=relay)
declare -A user_pw=()

argon2_hash() {
  # Same cost as the server's own hashes: 3 passes, 64 MiB, 4 lanes.
  printf '%s' "$1" | argon2 "$(openssl rand -hex 8)" -id -t 3 -m 16 -p 4 -l 32 -e
}

sample_sql="$work/sample.sql"
{
  echo "INSERT INTO sessions (agency, accesscode, service, broadcaster, primaryencoder)"
  echo "  VALUES ('$company', '$access_code', 1, '$company', 'encoder1');"
  # Where captioners and monitors wait after log-in until they join a code.
  echo "INSERT INTO sessions (agency, accesscode) VALUES ('$company', 'defaultchat');"
  for u in "${!user_type[@]}"; do
    pw=$(random_secret)
    user_pw[$u]=$pw
    echo "INSERT INTO login (company, username, usertype, password)"
    echo "  VALUES ('$company', '$u', '${user_type[$u]}', '$(argon2_hash "$pw")');"
  done
  echo "INSERT INTO relayweights (relaycompany, relayusername, weight) VALUES ('$company', 'relay1', 1);"
  # ferryman (relay2) is never drawn for the stand-in clients, which expect
  # their tickets at the stand-in relay.
  echo "INSERT INTO relayweights (relaycompany, relayusername, weight) VALUES ('$company', 'relay2', 0);"
  # 127.0.0.1 as the server list writes it.
  echo "INSERT INTO authserveraddresses (ipaddr, priority) VALUES (2130706433, 0);"
} >"$sample_sql"
psql_super -d "$db_name" -1 -f - <"$sample_sql" >/dev/null

# --- keys and certificate ---------------------------------------------------
run_dir="$work/castellan"
mkdir -p "$run_dir"
(
  umask 077
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$run_dir/priv.key" 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$run_dir/tls.key" -out "$run_dir/tls.pem" 2>/dev/null
)
openssl pkey -in "$run_dir/priv.key" -pubout -out "$run_dir/pub.key"

(
  umask 077
  cat >"$run_dir/voro_cs.conf" <<EOF
# Written by scripts/run.sh for one local run.
[Group]
# A lone server: serve at once instead of standing by for a master.
skip_standby = 1

[Bind]
address = 127.0.0.1

[Ports]
tcp = $plain_port
ssl = $tls_port

[SSL]
pem_file = tls.pem
key_file = tls.key

[Database]
host = 127.0.0.1
port = $pg_port
dbname = $db_name
user = $db_role
password = $db_pw

[General]
message_worker_threads = 2

[Security]
enable_argon2_passwords = 1
EOF
)

cat <<EOF

== voro on 127.0.0.1
   castellan: plain port $plain_port, TLS port $tls_port (certificate $run_dir/tls.pem)
   public log-in key for clients: $run_dir/pub.key
   database: postgresql://$db_role@127.0.0.1:$pg_port/$db_name
   ferryman: client port $relay_port, audio ports $relay_rtp.. (account relay2)
   company $company, access code $access_code; accounts encoder1, captioner1, monitor1, relay1, relay2
   (their passwords, made for this run: $run_dir/accounts.txt, readable by you only)
EOF
(
  umask 077
  {
    echo "# user type password"
    for u in encoder1 captioner1 monitor1 relay1 relay2; do
      printf '%s %s %s\n' "$u" "${user_type[$u]}" "${user_pw[$u]}"
    done
  } >"$run_dir/accounts.txt"
)
echo "   Ctrl-C stops the server and removes $work"
echo

cd "$run_dir"
# In the background first, for the scripted session; its output goes to a
# log that is shown as it grows.
"$castellan_bin" -d >"$run_dir/castellan.out" 2>&1 &
castellan_pid=$!
for _ in $(seq 1 120); do
  grep -q "Heartbeat thread created successfully" "$run_dir/castellan.out" 2>/dev/null && break
  kill -0 "$castellan_pid" 2>/dev/null || break
  sleep 0.5
done
if ! grep -q "Heartbeat thread created successfully" "$run_dir/castellan.out" 2>/dev/null; then
  cat "$run_dir/castellan.out" >&2
  echo "castellan did not come up" >&2
  exit 1
fi
echo "== castellan is up (pid $castellan_pid, log $run_dir/castellan.out)"

relay_dir="$work/ferryman"
mkdir -p "$relay_dir"
cp "$run_dir/pub.key" "$relay_dir/pub.key"
(
  umask 077
  cat >"$relay_dir/voro_rs.conf" <<EOF
# Written by scripts/run.sh for one local run.
[Ports]
tcp = $relay_port
rtp = $relay_rtp

[Bind]
address = 127.0.0.1

[Public]
listen_addr = 127.0.0.1

[Login]
company = $company
username = relay2
password = ${user_pw[relay2]}

[Servers]
primary = 127.0.0.1
cs_port = $plain_port

[Database]
host = 127.0.0.1
port = $pg_port
dbname = $relay_db
user = $db_role
password = $db_pw
EOF
)
(cd "$relay_dir" && exec "$ferryman_bin" -d >"$relay_dir/ferryman.out" 2>&1) &
ferryman_pid=$!
for _ in $(seq 1 60); do
  grep -q "sending relay port message" "$relay_dir/ferryman.out" 2>/dev/null && break
  kill -0 "$ferryman_pid" 2>/dev/null || break
  sleep 0.5
done
if ! grep -q "sending relay port message" "$relay_dir/ferryman.out" 2>/dev/null; then
  cat "$relay_dir/ferryman.out" >&2
  echo "ferryman did not log in to castellan" >&2
  exit 1
fi
echo "== ferryman is up and logged in to castellan (pid $ferryman_pid, log $relay_dir/ferryman.out)"
echo "== the scripted session:"
set +e
VORO_CS_ADDRESS=127.0.0.1 VORO_CS_PORT="$plain_port" VORO_PUBKEY="$run_dir/pub.key" \
  VORO_COMPANY="$company" VORO_ACCESS_CODE="$access_code" \
  VORO_RELAY_USER=relay1 VORO_RELAY_PASSWORD="${user_pw[relay1]}" \
  VORO_ENCODER_USER=encoder1 VORO_ENCODER_PASSWORD="${user_pw[encoder1]}" \
  VORO_CAPTIONER_USER=captioner1 VORO_CAPTIONER_PASSWORD="${user_pw[captioner1]}" \
  "$session_bin"
session_status=$?
set -e
if ((session_status == 0)); then
  echo "== scripted session passed"
else
  echo "== scripted session FAILED (status $session_status); castellan's log: $run_dir/castellan.out"
fi

if [[ "${VORO_RUN_ONCE:-0}" == 1 ]]; then
  kill -TERM "$ferryman_pid" 2>/dev/null || true
  wait "$ferryman_pid" 2>/dev/null || true
  ferryman_pid=""
  kill -TERM "$castellan_pid" 2>/dev/null || true
  wait "$castellan_pid" 2>/dev/null || true
  castellan_pid=""
  exit "$session_status"
fi

echo "== castellan and ferryman keep running; castellan's log follows. Ctrl-C stops both."
set +e
tail -n +1 -f "$run_dir/castellan.out" --pid="$castellan_pid" &
wait "$castellan_pid"
status=$?
set -e
castellan_pid=""
echo "castellan exited with $status"
