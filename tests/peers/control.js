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

module.exports = { option, serveControl };
