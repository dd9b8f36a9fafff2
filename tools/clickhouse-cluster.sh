#!/usr/bin/env bash
# A ClickHouse cluster of two shards on 127.0.0.1, for the tests and the
# benchmarks: two servers (Debian's clickhouse-server), each with its own
# data directory and ports, and a cluster "dornel" whose shards they are
# (and "dornel_down", whose second shard is never up, for the tests).
#
#   tools/clickhouse-cluster.sh start [DIR]   start the servers; DIR holds
#                                             their files (default: a new
#                                             directory under /tmp)
#   tools/clickhouse-cluster.sh stop DIR      stop them, by their process ids
#
# `start` prints the lines to export for the tests (DORNEL_CH_DIR, and
# DORNEL_CH_PORTS, the shards' native ports); the tests find the cluster
# through them, and skip where they are unset. Ports: DORNEL_CH_BASE_PORT
# (default 19100) and the three after it for the first server, the next
# four for the second.
set -euo pipefail

action=${1:-}
case "$action" in
  start)
    command -v clickhouse-server >/dev/null 2>&1 || { echo "clickhouse-server is not installed (Debian: apt-get install clickhouse-server clickhouse-client)" >&2; exit 1; }
    dir=${2:-$(mktemp -d /tmp/dornel-clickhouse.XXXXXX)}
    base=${DORNEL_CH_BASE_PORT:-19100}
    mkdir -p "$dir"
    ports=()
    for i in 1 2; do ports+=($((base + 4 * (i - 1)))); done
    shards=""
    for port in "${ports[@]}"; do
      shards="$shards<shard><replica><host>127.0.0.1</host><port>$port</port></replica></shard>"
    done
    # A second cluster whose second shard is a port where nothing listens:
    # the tests' shard that cannot be reached.
    down="<shard><replica><host>127.0.0.1</host><port>${ports[0]}</port></replica></shard><shard><replica><host>127.0.0.1</host><port>$((base + 3))</port></replica></shard>"
    for i in 1 2; do
      server="$dir/server$i"
      port=${ports[$((i - 1))]}
      mkdir -p "$server/data" "$server/tmp" "$server/user_files" "$server/log"
      cat > "$server/users.xml" <<USERS
<?xml version="1.0"?>
<yandex>
  <profiles><default><max_memory_usage>8000000000</max_memory_usage></default></profiles>
  <users>
    <default>
      <password></password>
      <networks><ip>127.0.0.1</ip><ip>::1</ip></networks>
      <profile>default</profile>
      <quota>default</quota>
    </default>
  </users>
  <quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</errors><result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</execution_time></interval></default></quotas>
</yandex>
USERS
      cat > "$server/config.xml" <<CONFIG
<?xml version="1.0"?>
<yandex>
  <logger><level>warning</level><log>$server/log/server.log</log><errorlog>$server/log/error.log</errorlog><console>0</console></logger>
  <listen_host>127.0.0.1</listen_host>
  <tcp_port>$port</tcp_port>
  <http_port>$((port + 1))</http_port>
  <interserver_http_port>$((port + 2))</interserver_http_port>
  <path>$server/data/</path>
  <tmp_path>$server/tmp/</tmp_path>
  <user_files_path>$server/user_files/</user_files_path>
  <users_config>$server/users.xml</users_config>
  <default_profile>default</default_profile>
  <default_database>default</default_database>
  <mark_cache_size>1073741824</mark_cache_size>
  <remote_servers><dornel>$shards</dornel><dornel_down>$down</dornel_down></remote_servers>
</yandex>
CONFIG
      clickhouse-server --config-file="$server/config.xml" --pid-file="$server/server.pid" --daemon >/dev/null 2>&1 ||
        { echo "clickhouse-server $i did not start: see $server/log/error.log" >&2; exit 1; }
    done
    # Ready when each answers on its HTTP port.
    for port in "${ports[@]}"; do
      for _ in $(seq 1 100); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$((port + 1))") 2>/dev/null; then break; fi
        sleep 0.1
      done
    done
    echo "export DORNEL_CH_DIR=$dir DORNEL_CH_PORTS=$(IFS=,; echo "${ports[*]}")"
    ;;
  stop)
    dir=${2:?usage: tools/clickhouse-cluster.sh stop DIR}
    for pidfile in "$dir"/server*/server.pid; do
      [ -e "$pidfile" ] || continue
      pid=$(cat "$pidfile")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
      rm -f "$pidfile"
    done
    ;;
  *)
    echo "usage: tools/clickhouse-cluster.sh start [DIR] | stop DIR" >&2
    exit 2
    ;;
esac
