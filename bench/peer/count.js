// A comparison client for the ingest benchmark: connects a widely used AMI client library to
// the flood peer (ingest_bench --serve), logs in, counts the events it delivers and prints
// the rate, measured from the first event to the end of the stream.
//
// usage: node count.js asterisk-manager|asterisk-ami-client PORT
// prints: client=NAME events=N seconds=S events_per_s=R cpu_ms=C
//         events_cpu_ms=E
// (C: the CPU time of this whole process from its start to the end of the stream; E: the part
// of it from the first event on)
'use strict';

const [library, portText] = process.argv.slice(2);
const port = Number(portText);
if (!library || !(port > 0)) {
  console.error('usage: node count.js asterisk-manager|asterisk-ami-client PORT');
  process.exit(2);
}

let events = 0;
let first = null;
let done = false;

let cpuAtFirst = null;

function onEvent() {
  if (first === null) {
    first = process.hrtime.bigint();
    cpuAtFirst = process.cpuUsage();
  }
  ++events;
}

function finish() {
  if (done) return;
  done = true;
  const end = process.hrtime.bigint();
  const seconds = first === null ? 0 : Number(end - first) / 1e9;
  const rate = seconds > 0 ? events / seconds : 0;
  const cpu = process.cpuUsage();
  const cpuMs = (cpu.user + cpu.system) / 1000;
  const since = cpuAtFirst === null ? cpu : process.cpuUsage(cpuAtFirst);
  const eventsCpuMs = (since.user + since.system) / 1000;
  console.log(`client=${library} events=${events} seconds=${seconds.toFixed(3)} ` +
              `events_per_s=${rate.toFixed(0)} cpu_ms=${cpuMs.toFixed(1)} ` +
              `events_cpu_ms=${eventsCpuMs.toFixed(1)}`);
  process.exit(0);
}

// The peer waits at most a minute for anything; so does this side.
setTimeout(() => {
  console.error('count.js: no end of the stream within the time limit');
  finish();
}, 600000).unref();

if (library === 'asterisk-manager') {
  // Logs in with events on as soon as it is connected; no reconnection is asked for.
  const ami = require('asterisk-manager')(port, '127.0.0.1', 'bench', 'bench', true);
  ami.on('managerevent', onEvent);
  ami.on('end', finish);
  ami.on('close', finish);
} else if (library === 'asterisk-ami-client') {
  const AmiClient = require('asterisk-ami-client');
  const client = new AmiClient({reconnect: false, keepAlive: false});
  client.on('event', onEvent);
  client.on('disconnect', finish);
  client.connect('bench', 'bench', {host: '127.0.0.1', port}).catch((error) => {
    console.error(`count.js: ${error}`);
    process.exit(1);
  });
} else {
  console.error(`count.js: unknown library ${library}`);
  process.exit(2);
}
