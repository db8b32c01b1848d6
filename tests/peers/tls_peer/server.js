#!/usr/bin/env node
// A TLS test peer for the client's TLS stream, with no WebSocket on top: Node's TLS (OpenSSL)
// judges our side of every handshake, renegotiation and close.
//
// A test creates a scenario over the control channel (TCP on 127.0.0.1, one JSON request per
// line, one JSON answer per line) and gets a port of its own where a TLS server with the chosen
// certificate and protocol versions waits. Each connection to that port runs the scenario's
// script:
//
//   {"echo": N}                         read N bytes and send each piece straight back
//   {"echo": N, "renegotiate_after": M}  the same, with a renegotiation once M bytes are echoed
//   {"renegotiate": true}               renegotiate (TLS 1.2) and wait until it is done
//   {"send": N}                         send N bytes of the test pattern (byte i is (i*7+3)&255)
//   {"end": true}                       close notification, then the end of the TCP stream (under
//                                       TLS 1.3, only once the client has sent something: Node
//                                       breaks a close that comes right after the handshake)
//   {"destroy": true}                   close the TCP connection without a close notification
//   {"wait_close": true}                wait until the client closes
//
// Everything that happens is recorded: the negotiated protocol, handshake errors, renegotiations,
// bytes received, the close.
//
//   node server.js [--port-file FILE] [--pid-file FILE] [--lifetime-s SECONDS]
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const tls = require('node:tls');

const { newScenarioId, listenScenario, serveScenarios } = require('../control.js');

const CERTS = path.join(__dirname, 'certs');

function pattern(offset, length) {
  const out = Buffer.alloc(length);
  for (let i = 0; i < length; i++) out[i] = ((offset + i) * 7 + 3) & 255;
  return out;
}

class Connection {
  constructor(scenario, index, socket) {
    this.scenario = scenario;
    this.index = index;
    this.socket = socket;
    this.pending = [];  // received, not yet consumed by a step
    this.pendingBytes = 0;
    this.received = 0;
    this.closed = false;
    this.waiters = [];
    socket.on('data', (chunk) => {
      this.received += chunk.length;
      this.pending.push(chunk);
      this.pendingBytes += chunk.length;
      this.wake();
    });
    socket.on('end', () => this.record({ ev: 'end' }));
    socket.on('close', () => {
      this.closed = true;
      this.record({ ev: 'close', received: this.received });
      this.wake();
    });
    socket.on('error', (err) => this.record({ ev: 'error', text: String(err && err.message) }));
  }

  record(entry) {
    entry.conn = this.index;
    this.scenario.records.push(entry);
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  // The next piece of received data, at most `max` bytes; null once the connection is closed.
  next(max) {
    return new Promise((resolve) => {
      const check = () => {
        if (this.pendingBytes > 0) {
          let chunk = this.pending.shift();
          if (chunk.length > max) {
            this.pending.unshift(chunk.subarray(max));
            chunk = chunk.subarray(0, max);
          }
          this.pendingBytes -= chunk.length;
          return resolve(chunk);
        }
        if (this.closed) return resolve(null);
        this.waiters.push(check);
      };
      check();
    });
  }

  renegotiate() {
    return new Promise((resolve) => {
      const ok = this.socket.renegotiate({ rejectUnauthorized: false, requestCert: false }, (err) => {
        this.record(err ? { ev: 'renegotiate_failed', text: String(err.message) } : { ev: 'renegotiated' });
        resolve();
      });
      if (ok === false) {
        this.record({ ev: 'renegotiate_failed', text: 'not started' });
        resolve();
      }
    });
  }

  async run(steps) {
    for (const step of steps) {
      if ('echo' in step) {
        let left = step.echo;
        let echoed = 0;
        let renegotiation = null;
        while (left > 0) {
          const chunk = await this.next(left);
          if (chunk === null) throw new Error(`closed with ${left} bytes still to echo`);
          left -= chunk.length;
          echoed += chunk.length;
          this.socket.write(chunk);
          if (renegotiation === null && step.renegotiate_after !== undefined && echoed >= step.renegotiate_after) {
            renegotiation = this.renegotiate();
          }
        }
        if (renegotiation) await renegotiation;
        this.record({ ev: 'echoed', bytes: echoed });
      } else if ('renegotiate' in step) {
        await this.renegotiate();
      } else if ('send' in step) {
        await new Promise((resolve) => this.socket.write(pattern(0, step.send), resolve));
        this.record({ ev: 'sent', bytes: step.send });
      } else if ('end' in step) {
        this.socket.end();
        this.record({ ev: 'ended' });
      } else if ('destroy' in step) {
        // The TCP socket under the TLS one: no close notification goes out.
        (this.socket._parent || this.socket).destroy();
        this.record({ ev: 'destroyed' });
      } else if ('wait_close' in step) {
        while ((await this.next(1 << 20)) !== null) {}
      } else {
        throw new Error('unknown step ' + JSON.stringify(step));
      }
    }
  }
}

function createScenario(spec) {
  const scenario = { id: newScenarioId(), records: [], connections: [], sockets: new Set() };
  const cert = spec.cert || 'localhost';
  const options = {
    key: fs.readFileSync(path.join(CERTS, `${cert}.key`)),
    cert: fs.readFileSync(path.join(CERTS, `${cert}.pem`)),
    minVersion: spec.min_version || 'TLSv1.2',
    maxVersion: spec.max_version || 'TLSv1.3',
  };
  // TLS 1.1 and older need the weak suites that OpenSSL's default security level hides.
  if (spec.ciphers) options.ciphers = spec.ciphers;
  const server = tls.createServer(options, (socket) => {
    const index = scenario.connections.length;
    const conn = new Connection(scenario, index, socket);
    scenario.connections.push(conn);
    conn.record({ ev: 'secure', protocol: socket.getProtocol(), cipher: socket.getCipher().name, servername: socket.servername || null });
    conn.run(spec.steps || []).then(
      () => conn.record({ ev: 'script_done' }),
      (err) => conn.record({ ev: 'script_error', text: String(err.message) }));
  });
  server.on('connection', (socket) => {
    scenario.sockets.add(socket);
    socket.on('close', () => scenario.sockets.delete(socket));
  });
  server.on('tlsClientError', (err) => scenario.records.push({ ev: 'tls_error', text: String(err && err.message) }));
  return listenScenario(scenario, server);
}

function closeScenario(scenario) {
  for (const s of scenario.sockets) s.destroy();
  scenario.server.close();
}

serveScenarios({ create: createScenario, close: closeScenario });
