#!/usr/bin/env bash
# Runs the benchmarks of the event path and prints one table:
#  - micro-benchmarks of the parser (against a plain memchr line split of the same bytes), the
#    canonical form, the writer, the message log and the tracker (bench/message_bench);
#  - the end-to-end ingest of a flood of recorded call events, message log off and on
#    (bench/ingest_bench), and the figures a user feels: the CPU time per 1,000 events under a
#    steady 1,000 events/s and 10 events/s, beside asterisk-manager's under the same load from
#    the same peer, and the delay from a call's last event to its record file;
#  - the same flood from the same peer read by the npm AMI client libraries asterisk-manager
#    and asterisk-ami-client (installed here into bench/peer at run time);
#  - the memory and the threads of the headless program, idle and after the flood.
#
# The end-to-end figures of both sides are taken in N alternating runs (--runs, default 3) and
# reported as their median, with every run's figure beside it: one run moves by tens of percent.
#
# usage: scripts/bench.sh [--events N] [--runs N]      (defaults 1000000 and 3)
# Environment: BUILD_DIR (default build/linux, the linux preset's folder).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

events=1000000
runs=3
while [ $# -gt 0 ]; do
  case "$1" in
    --events) events="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    *) echo "usage: scripts/bench.sh [--events N] [--runs N]" >&2; exit 2 ;;
  esac
done
build=${BUILD_DIR:-build/linux}
work=$(mktemp -d "${TMPDIR:-/tmp}/belvoran-bench.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

say() { echo "bench: $*" >&2; }

# Waits until file $1 holds a line matching $2, at most $3 seconds.
wait_for_line() {
  local deadline=$((SECONDS + $3))
  until grep -q "$2" "$1" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# --- build -------------------------------------------------------------------------------
scripts/deps.sh --bench
say "building the linux preset in $build"
if [ "$build" = build/linux ]; then
  cmake --preset linux >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
else
  cmake --preset linux -B "$build" >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; exit 1; }
fi
cmake --build "$build" --target message_bench chan_bench ingest_bench flood_peer >"$work/build.log" 2>&1 ||
  { tail -40 "$work/build.log" >&2; exit 1; }
program=""
if cmake --build "$build" --target belvoran >>"$work/build.log" 2>&1; then
  for candidate in "$build/belvoran" "$build/bin/belvoran" "$build/src/belvoran"; do
    if [ -x "$candidate" ]; then program=$candidate; break; fi
  done
fi

# --- the compared libraries ----------------------------------------------------------------
peer_dir="$root/bench/peer"
have_node=0
if command -v node >/dev/null && command -v npm >/dev/null; then
  if [ ! -f "$peer_dir/node_modules/asterisk-manager/package.json" ] ||
     ! grep -q '"version": "0.2.0"' "$peer_dir/node_modules/asterisk-manager/package.json" ||
     [ ! -f "$peer_dir/node_modules/asterisk-ami-client/package.json" ]; then
    say "installing asterisk-manager 0.2.0 and asterisk-ami-client into bench/peer"
    npm install --prefix "$peer_dir" --no-save --no-package-lock --no-audit --no-fund \
      asterisk-manager@0.2.0 asterisk-ami-client@1.1.5 >"$work/npm.log" 2>&1 ||
      { tail -20 "$work/npm.log" >&2; }
  fi
  [ -f "$peer_dir/node_modules/asterisk-manager/package.json" ] && have_node=1
fi

# --- micro-benchmarks ----------------------------------------------------------------------
say "micro-benchmarks"
"$build/bench/message_bench" --benchmark_min_time=0.5 --benchmark_format=json \
  >"$work/micro.json" 2>"$work/micro.err" || { cat "$work/micro.err" >&2; exit 1; }
say "the hand-off floor: one item from one thread to another through a Chan, nothing else"
"$build/bench/chan_bench" --benchmark_min_time=1 --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true --benchmark_format=json \
  >"$work/chan.json" 2>"$work/chan.err" || { cat "$work/chan.err" >&2; exit 1; }

# --- end to end: ours and the compared libraries, run after run ---------------------------
# peer_run LIBRARY: the flood read once by an npm library; appends its figures to peers.txt.
peer_run() {
  local library=$1 out="$work/peer-$1.out" peer port sent
  "$build/bench/flood_peer" --events "$events" >"$out" 2>&1 &
  peer=$!
  pids+=("$peer")
  if wait_for_line "$out" '^listening' 10; then
    port=$(sed -n 's/^listening 127.0.0.1://p' "$out")
    (cd "$peer_dir" && node count.js "$library" "$port") >>"$work/peers.txt" 2>&1 || true
  fi
  wait "$peer" || true
  sent=$(sed -n 's/^sent events=\([0-9]*\).*/\1/p' "$out")
  echo "sent client=$library events=${sent:-0}" >>"$work/peers.txt"
}

ingest_status=0
: >"$work/ingest.txt"
: >"$work/peers.txt"
for run in $(seq 1 "$runs"); do
  say "run $run of $runs: ingest of $events events, message log off and on"
  "$build/bench/ingest_bench" --events "$events" --log both >>"$work/ingest.txt" 2>>"$work/ingest.err" ||
    ingest_status=$?
  if [ $have_node = 1 ]; then
    for library in asterisk-manager asterisk-ami-client; do
      [ -d "$peer_dir/node_modules/$library" ] || continue
      say "run $run of $runs: $library reading the same flood"
      peer_run "$library"
    done
  fi
done

# steady_peer RATE EVENTS: asterisk-manager fed the same steady load by the same peer; appends
# its figures (with the rate) to steady-peer.txt.
steady_peer() {
  local rate=$1 count=$2 out="$work/steady-peer.out" peer port
  "$build/bench/flood_peer" --events "$count" --rate "$rate" >"$out" 2>&1 &
  peer=$!
  pids+=("$peer")
  if wait_for_line "$out" '^listening' 10; then
    port=$(sed -n 's/^listening 127.0.0.1://p' "$out")
    { printf 'rate=%s ' "$rate"; (cd "$peer_dir" && node count.js asterisk-manager "$port"); } \
      >>"$work/steady-peer.txt" 2>&1 || true
  fi
  wait "$peer" || true
}

# The CPU a user feels: a steady 1,000 events/s and 10 events/s for 15 s each, ours and
# asterisk-manager fed by the same peer, run after run.
: >"$work/steady.txt"
: >"$work/steady-peer.txt"
for run in $(seq 1 "$runs"); do
  for rate in 1000 10; do
    count=$((rate * 15))
    say "run $run of $runs: steady load of $rate events/s for 15 s"
    "$build/bench/ingest_bench" --steady "$rate" --events "$count" >>"$work/steady.txt" \
      2>>"$work/ingest.err" || ingest_status=1
    if [ $have_node = 1 ]; then
      say "run $run of $runs: asterisk-manager under the same steady load"
      steady_peer "$rate" "$count"
    fi
  done
done
say "single calls: delay from a call's last event to its record file (400 calls)"
"$build/bench/ingest_bench" --latency 400 >"$work/latency.txt" 2>>"$work/ingest.err" ||
  ingest_status=1
cat "$work/ingest.err" >&2 2>/dev/null || true

# --- memory of the headless program ----------------------------------------------------------
: >"$work/memory.txt"
if [ -n "$program" ]; then
  say "memory of the headless program ($program)"
  mkdir -p "$work/home" "$work/config" "$work/calls"
  out="$work/peer-program.out"
  # Only sessions without an answered call: the program writes at most one call file a second,
  # which would hold a flood of calls back; the events themselves take the same path.
  "$build/bench/flood_peer" --events "$events" --mix unanswered --hold --delay 3 >"$out" 2>&1 &
  peer=$!
  pids+=("$peer")
  wait_for_line "$out" '^listening' 10 || say "the flood peer did not start"
  port=$(sed -n 's/^listening 127.0.0.1://p' "$out")
  printf '{"Login":"bench","Password":"bench","Address":"127.0.0.1:%s","CallsFolder":"%s","LogMessages":false}\n' \
    "$port" "$work/calls" >"$work/config/belvoran.json"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    "$program" >"$work/program.out" 2>&1 &
  prog=$!
  pids+=("$prog")
  rss() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$prog/status" 2>/dev/null; }
  cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$prog/stat" 2>/dev/null; }
  if wait_for_line "$work/program.out" 'Successfully connected' 15; then
    sleep 1  # logged in, the flood not yet begun (the peer waits 3 s)
    echo "idle_rss_kib=$(rss VmRSS) idle_anon_kib=$(rss RssAnon)" >>"$work/memory.txt"
    echo "connected_threads=$(ls "/proc/$prog/task" | wc -l)" >>"$work/memory.txt"
    if wait_for_line "$out" '^received events' 900; then
      # Until the program has read what was still in its socket buffer.
      last=-1
      for _ in $(seq 1 100); do
        now=$(cpu_ticks)
        [ "$now" = "$last" ] && break
        last=$now
        sleep 0.5
      done
      echo "after_rss_kib=$(rss VmRSS) after_anon_kib=$(rss RssAnon) peak_rss_kib=$(rss VmHWM)" \
        >>"$work/memory.txt"
      sed -n 's/^received events=\([0-9]*\).*/program_events=\1/p' "$out" >>"$work/memory.txt"
    fi
  else
    say "the program did not connect; its output:"
    cat "$work/program.out" >&2
  fi
  kill -TERM "$prog" 2>/dev/null || true
  wait "$prog" 2>/dev/null || true
  wait "$peer" 2>/dev/null || true
else
  say "the program was not built; its memory is not measured"
fi

# --- the table ---------------------------------------------------------------------------------
python3 - "$work" "$events" "$(nproc)" "$runs" <<'EOF'
import json, re, statistics, sys
work, events, cores, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])

def kv(line):
    return dict(re.findall(r'(\w+)=(\S+)', line))

rows = []
def row(what, value, note=''):
    rows.append((what, value, note))

micro = {b['name']: b for b in json.load(open(f'{work}/micro.json'))['benchmarks']}
def ns(name, counter):
    b = micro.get(name)
    return b[counter] * 1e9 if b and counter in b else None

split = ns('BM_MemchrLineSplit', 's/line')
parse = ns('BM_ParseMessage', 's/line')
scan = ns('BM_LineScanner', 's/line')
if split and parse:
    row('memchr line split (reference)', f'{split:.1f} ns/line')
    row('LineScanner', f'{scan:.1f} ns/line', f'{scan / split:.1f}x the split')
    b = micro['BM_ParseMessage']
    row('ParseMessage', f'{parse:.1f} ns/line',
        f"{b['lines/s'] / 1e6:.1f} M lines/s, {b['bytes_per_second'] / 1e6:.0f} MB/s")
    row('ParseMessage / memchr split', f'{parse / split:.1f}x', 'target: at most 4x')
    alloc = ns('BM_ParseMessageAllocating', 's/line')
    if alloc:
        row('ParseMessage, no message pool', f'{alloc:.1f} ns/line', f'{alloc / split:.1f}x the split')
if 'BM_Canonical' in micro:
    row('Canonical', f"{1e9 / micro['BM_Canonical']['keys/s']:.1f} ns/key")
if 'BM_Write' in micro:
    b = micro['BM_Write']
    row('Message::Write (null sink)', f"{1e9 / b['msgs/s']:.0f} ns/message",
        f"{b['bytes_per_second'] / 1e6:.0f} MB/s")
if 'BM_WriteLogFile' in micro:
    b = micro['BM_WriteLogFile']
    row('Message::Write to the log file', f"{1e9 / b['msgs/s']:.0f} ns/message", 'flushed per message')
if 'BM_TrackerPerEvent' in micro:
    row('CallTracker per event', f"{1e9 / micro['BM_TrackerPerEvent']['events/s']:.0f} ns/event")

def median_of(results):
    """The run whose events/s is the median (the lower middle one for an even count)."""
    ordered = sorted(results, key=lambda r: float(r['events_per_s']))
    return ordered[(len(ordered) - 1) // 2]

def runs_note(results):
    if len(results) < 2:
        return ''
    each = ', '.join(f"{float(r['events_per_s']):,.0f}" for r in results)
    return f'median of {len(results)} runs ({each}); '

ingest = {}
for line in open(f'{work}/ingest.txt'):
    if line.startswith('ingest '):
        r = kv(line)
        ingest.setdefault(r['log'], []).append(r)
for b in json.load(open(f'{work}/chan.json'))['benchmarks']:
    if b.get('aggregate_name') != 'median':
        continue
    row('hand-off floor, one item per send', f"{b['items/s']:,.0f} items/s",
        f"median of 3; {b['sleeps/item']:.2f} sleeps/item; two threads, a queue of 10, no other work")

ours = None
for log in ('off', 'on'):
    if log not in ingest:
        continue
    r = median_of(ingest[log])
    rate = float(r['events_per_s'])
    if log == 'off':
        ours = rate
    versus = ''
    if log == 'on' and ours:
        versus = f"{rate / ours:.2f}x log off (target: at least 0.8x), "
    row(f"ingest, message log {log}", f'{rate:,.0f} events/s',
        f"{runs_note(ingest[log])}{versus}{r['mb_per_s']} MB/s, {r['cpu_s_per_M']} CPU s per M events, "
        f"{r['sleeps_per_event']} sleeps/event, peak RSS "
        f"{int(r['peak_rss_kib']) / 1024:.1f} MiB, calls {r['calls']}/{r['expected_calls']} {r['result']}")

steady = {}
for line in open(f'{work}/steady.txt'):
    if line.startswith('steady '):
        r = kv(line)
        steady.setdefault(float(r['rate']), []).append(r)
steady_peer = {}
for line in open(f'{work}/steady-peer.txt'):
    r = kv(line)
    if 'client' in r and 'cpu_ms' in r and int(r.get('events', 0)) > 0:
        r['cpu_ms_per_1000'] = float(r['cpu_ms']) * 1e3 / int(r['events'])
        r['events_cpu_ms_per_1000'] = float(r['events_cpu_ms']) * 1e3 / int(r['events'])
        steady_peer.setdefault(float(r['rate']), []).append(r)
for rate in sorted(steady, reverse=True):
    mine = sorted(steady[rate], key=lambda r: float(r['cpu_ms_per_1000']))
    mid = mine[(len(mine) - 1) // 2]
    each = ', '.join(f"{float(r['cpu_ms_per_1000']):.1f}" for r in steady[rate])
    row(f"CPU per 1,000 events at {rate:,.0f} events/s", f"{float(mid['cpu_ms_per_1000']):.1f} ms",
        f"median of {len(mine)} ({each}); {int(mid['events']):,} events, each written alone; "
        f"{mid['sleeps_per_event']} sleeps/event, calls {mid['calls']}/{mid['expected_calls']} "
        f"{mid['result']}")
    theirs_steady = sorted(steady_peer.get(rate, []), key=lambda r: r['cpu_ms_per_1000'])
    if theirs_steady:
        t = theirs_steady[(len(theirs_steady) - 1) // 2]
        each = ', '.join(f"{r['cpu_ms_per_1000']:.1f}" for r in steady_peer[rate])
        ratio = t['cpu_ms_per_1000'] / max(float(mid['cpu_ms_per_1000']), 1e-9)
        row(f"  asterisk-manager at {rate:,.0f} events/s", f"{t['cpu_ms_per_1000']:.1f} ms",
            f"median of {len(theirs_steady)} ({each}), the whole process; "
            f"{t['events_cpu_ms_per_1000']:.1f} ms from its first event on; "
            f"theirs/ours {ratio:.1f}x (target: at least 10x)")
for line in open(f'{work}/latency.txt'):
    if line.startswith('latency '):
        r = kv(line)
        row("call's last event to its record file", f"{int(r['median_us']):,} us",
            f"median; p99 {int(r['p99_us']):,} us, max {int(r['max_us']):,} us; "
            f"{r['calls']} single calls {r['result']}")

sent = {}
theirs = {}
for line in open(f'{work}/peers.txt'):
    r = kv(line)
    if line.startswith('sent '):
        sent[r['client']] = r['events']
    elif line.startswith('client='):
        theirs.setdefault(r['client'], []).append(r)
for client, results in theirs.items():
    r = median_of(results)
    rate = float(r['events_per_s'])
    note = f"{runs_note(results)}events {r['events']}/{sent.get(client, '?')}"
    if ours and rate > 0:
        note += f'; ours/theirs {ours / rate:.1f}x (target: at least 10x)'
    row(f'{client} (npm)', f'{rate:,.0f} events/s', note)

mem = {}
for line in open(f'{work}/memory.txt'):
    mem.update(kv(line))
def mib(key):
    return f"{int(mem[key]) / 1024:.1f} MiB"
if 'idle_rss_kib' in mem:
    row('headless program, idle (logged in)', mib('idle_rss_kib'),
        f"of which private (RssAnon) {mib('idle_anon_kib')}; target: at most 8 MB")
if 'connected_threads' in mem:
    row('headless program, threads once connected', mem['connected_threads'],
        'target: at most 4 (main, the connection\'s loop, the record writer, the page)')
if 'after_rss_kib' in mem:
    row(f"headless program, after {int(mem.get('program_events', 0)):,} events",
        mib('after_rss_kib'), f"private {mib('after_anon_kib')}, peak {mib('peak_rss_kib')}")

width = max(len(w) for w, _, _ in rows)
vwidth = max(len(v) for _, v, _ in rows)
print(f'Belvoran event path, {int(events):,} events, {cores} cores')
for what, value, note in rows:
    print(f'{what:<{width}}  {value:>{vwidth}}  {note}')
EOF
exit $ingest_status
