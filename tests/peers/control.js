// What every Node test peer here shares: its command-line options and its control connection.
//
// A test drives a peer through a TCP control port on 127.0.0.1 with one JSON request per line;
// each gets one JSON answer line, {"ok":true,...} or {"ok":false,"error":"..."}, in order. The
// port goes to --port-file (written whole, by a rename) and the process id to --pid-file; the peer
// ends itself after --lifetime-s seconds or on SIGTERM.
'use strict';

const fs = require('node:fs');
const net = require('node:net');

const args = process.argv.slice(2);
function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
}

// Serves the control port with `handle(request)`, an async function whose result is merged into
// the answer.
function serveControl(handle) {
  const control = net.createServer((socket) => {
    socket.setEncoding('utf8');
    let pending = '';
    let queue = Promise.resolve();
    socket.on('data', (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        // Requests of one control connection are answered in order.
        queue = queue.then(async () => {
          let answer;
          try {
            answer = Object.assign({ ok: true }, await handle(JSON.parse(line)));
          } catch (err) {
            answer = { ok: false, error: String(err && err.message) };
          }
          if (!socket.destroyed) socket.write(JSON.stringify(answer) + '\n');
        });
      }
    });
    socket.on('error', () => {});
  });

  control.listen(0, '127.0.0.1', () => {
    const port = control.address().port;
    const portFile = option('--port-file', null);
    const pidFile = option('--pid-file', null);
    if (pidFile) fs.writeFileSync(pidFile, String(process.pid));
    if (portFile) {
      fs.writeFileSync(portFile + '.tmp', String(port));
      fs.renameSync(portFile + '.tmp', portFile);
    }
    process.stdout.write(`READY ${port}\n`);
  });

  const lifetime = Number(option('--lifetime-s', '1800'));
  setTimeout(() => process.exit(0), lifetime * 1000).unref();
  process.on('SIGTERM', () => process.exit(0));
}

// The scenarios of a peer: each created by a test with its own port, kept until the test closes it.
// A scenario is an object with an `id` (from newScenarioId) and a `records` array.
const scenarios = new Map();
let nextScenarioId = 1;

function newScenarioId() {
  return nextScenarioId++;
}

function addScenario(scenario) {
  scenarios.set(scenario.id, scenario);
}

// Puts the scenario's server on a port of its own on 127.0.0.1 and adds the scenario; resolves to
// the answer of "create".
function listenScenario(scenario, server) {
  scenario.server = server;
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      addScenario(scenario);
      resolve({ id: scenario.id, port: server.address().port });
    });
  });
}

function scenarioOf(request) {
  const s = scenarios.get(request.id);
  if (!s) throw new Error('no scenario ' + request.id);
  return s;
}

// Serves the control port with the operations every peer has ("ping", "create", "records",
// "close") and the peer's own: `create(request)` makes and adds a scenario and answers with its
// id and port, `close(scenario)` ends what it holds, `ops[name](scenario, request)` the rest.
function serveScenarios({ create, close, ops = {} }) {
  serveControl(async (request) => {
    switch (request.op) {
      case 'ping':
        return {};
      case 'create':
        return await create(request);
      case 'records':
        return { records: scenarioOf(request).records.slice(request.from || 0) };
      case 'close': {
        const s = scenarios.get(request.id);
        if (s) {
          scenarios.delete(s.id);
          close(s);
        }
        return {};
      }
      default:
        if (Object.prototype.hasOwnProperty.call(ops, request.op)) return await ops[request.op](scenarioOf(request), request);
        throw new Error('unknown op ' + request.op);
    }
  });
}

module.exports = { option, newScenarioId, listenScenario, serveScenarios };
