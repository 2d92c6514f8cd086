# Sourced by the bench scripts: a private PostgreSQL server in a temporary folder ($dir), run as
# postgres and stopped and removed when the script exits. Needs root.
#   start_private_postgres LISTEN_ADDRESSES PORT
# sets dir, pgbin and password (of the superuser postgres); as_pg runs a command as postgres.
pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
password=bench_pw
# A loopback TCP port that was free a moment ago, for a server's -p.
free_tcp_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# use_private_odbcinst: unixODBC reads its driver list from $dir, which names only psqlODBC and
# leaves its settings at their defaults (the system's list may switch on a log file for every
# connection in /tmp).
use_private_odbcinst() {
  export ODBCSYSINI="$dir"
  printf '[PostgreSQL Unicode]\nDriver=%s\n' "$(ls /usr/lib/*/odbc/psqlodbcw.so | head -1)" \
    > "$dir/odbcinst.ini"
}
# In a session of its own, with no input of ours: none of the account's processes gets the caller's
# terminal, through which it could read what the caller types or push input into its shell.
as_pg() { setsid --wait setpriv --reuid=postgres --regid=postgres --clear-groups -- "$@" </dev/null; }
cleanup_private_postgres() {
  as_pg "$pgbin/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  rm -rf "$dir"
}
start_private_postgres() {
  dir=$(mktemp -d /tmp/corvane-bench-XXXXXX)
  trap cleanup_private_postgres EXIT
  chown postgres:postgres "$dir"
  echo "$password" > "$dir/pw"; chown postgres "$dir/pw"
  as_pg "$pgbin/initdb" -D "$dir/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    --pwfile="$dir/pw" -E UTF8 --locale=C.UTF-8 -N >/dev/null
  as_pg "$pgbin/pg_ctl" -D "$dir/data" -l "$dir/log" -w -t 60 \
    -o "-p $2 -k $dir -c listen_addresses='$1' -c fsync=off" start >/dev/null
}
