#!/usr/bin/env node
// A fake signaling server for the signaling client's tests.
//
// One process serves many scenarios. A test creates a scenario over the control channel (TCP on
// 127.0.0.1, one JSON request per line, one JSON answer per line) and gets a port of its own where
// a WebSocket server (plain, or TLS with a test certificate) or a silent TCP listener waits. Each
// connection to that port runs a script of steps: challenges, any message, pings, a close, a
// dropped connection, reading paused, waits for what the client sends. Everything the server
// receives is recorded, and every auth_response is checked: its signature must verify with
// node:crypto against the public_key of that connection's register message, over the bytes of
// the nonce that the challenge carried.
//
//   node server.js [--port-file FILE] [--pid-file FILE] [--lifetime-s SECONDS]
//
// The control port is printed as "READY <port>" and, with --port-file, written to FILE. The
// process ends by itself after --lifetime-s (default 1800) so that a forgotten one goes away.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { WebSocketServer } = require('ws');

const { newScenarioId, listenScenario, serveScenarios } = require('../control.js');

const CERTS = path.join(__dirname, 'certs');
const ED25519_SPKI_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');
const SIGNATURE_TEXT = /^[A-Za-z0-9+/]{86}==$/;
// Messages longer than this are recorded by length only, so big soak and stall runs stay small.
const RECORD_TEXT_MAX = 20000;


function now(scenario) {
  return Number((process.hrtime.bigint() - scenario.started) / 1000n) / 1000;  // ms, microsecond steps
}

function record(scenario, entry) {
  entry.t = now(scenario);
  scenario.records.push(entry);
}

function verifySignature(publicKeyB64, nonceB64, signatureB64) {
  try {
    const raw = Buffer.from(publicKeyB64, 'base64');
    if (raw.length !== 32) return false;
    const key = crypto.createPublicKey({ key: Buffer.concat([ED25519_SPKI_PREFIX, raw]), format: 'der', type: 'spki' });
    return crypto.verify(null, Buffer.from(nonceB64, 'base64'), key, Buffer.from(signatureB64, 'base64'));
  } catch (e) {
    return false;
  }
}

class Connection {
  constructor(scenario, index, ws, req) {
    this.scenario = scenario;
    this.index = index;
    this.ws = ws;
    this.received = new Map();  // type -> count
    this.waiters = [];
    this.challenges = new Map();  // challenge_id -> nonce text
    this.publicKey = null;
    this.register = null;
    record(scenario, { conn: index, ev: 'open', url: req.url, headers: req.rawHeaders });
    ws.on('message', (data, isBinary) => this.onMessage(data, isBinary));
    ws.on('ping', (data) => record(scenario, { conn: index, ev: 'ping', text: data.toString() }));
    ws.on('pong', (data) => record(scenario, { conn: index, ev: 'pong', text: data.toString() }));
    ws.on('close', (code, reason) => {
      // 1006: the connection ended without a close frame.
      record(scenario, { conn: index, ev: 'close', code, reason: reason.toString() });
      this.closed = true;
      this.wake();
    });
    ws.on('error', (err) => record(scenario, { conn: index, ev: 'error', text: String(err && err.message) }));
  }

  onMessage(data, isBinary) {
    const text = data.toString();
    const entry = { conn: this.index, ev: 'message', binary: isBinary, len: data.length };
    if (data.length <= RECORD_TEXT_MAX) entry.text = text;
    let msg = null;
    try {
      msg = JSON.parse(text);
    } catch (e) {
      msg = null;
    }
    if (msg && typeof msg === 'object') {
      entry.type = msg.type;
      if (msg.type === 'register') {
        this.register = msg;
        this.publicKey = msg.public_key;
      } else if (msg.type === 'auth_response') {
        const nonce = this.challenges.get(msg.challenge_id);
        entry.signature_text_ok = typeof msg.signature === 'string' && SIGNATURE_TEXT.test(msg.signature);
        entry.verified = nonce !== undefined && typeof this.publicKey === 'string' && entry.signature_text_ok &&
          verifySignature(this.publicKey, nonce, msg.signature);
      } else if (msg.type === 'peer_signal' && msg.payload && typeof msg.payload === 'object') {
        entry.seq = msg.payload.seq;
      }
      this.received.set(msg.type, (this.received.get(msg.type) || 0) + 1);
    }
    record(this.scenario, entry);
    this.wake();
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  waitFor(type, count, timeoutMs) {
    return new Promise((resolve, reject) => {
      const deadline = Date.now() + timeoutMs;
      const check = () => {
        if ((this.received.get(type) || 0) >= count) return resolve();
        if (this.closed) return reject(new Error(`connection closed while waiting for ${count} ${type}`));
        if (Date.now() >= deadline) return reject(new Error(`timed out waiting for ${count} ${type}`));
        this.waiters.push(check);
        setTimeout(() => this.wake(), Math.max(1, Math.min(200, deadline - Date.now())));
      };
      check();
    });
  }

  sendText(text, what) {
    this.ws.send(text, { binary: false });
    record(this.scenario, { conn: this.index, ev: 'sent', what, len: Buffer.byteLength(text) });
  }

  async run(steps) {
    for (const step of steps) {
      if (this.closed && !('delay_ms' in step)) break;
      if ('challenge' in step) {
        const c = step.challenge || {};
        const id = c.id !== undefined ? c.id : crypto.randomUUID();
        const nonce = c.nonce !== undefined ? c.nonce : crypto.randomBytes(32).toString('base64');
        this.challenges.set(id, nonce);
        this.sendText(JSON.stringify({ v: 1, type: 'auth_challenge', challenge_id: id, nonce }), 'auth_challenge');
      } else if ('registered' in step) {
        const reg = this.register || {};
        this.sendText(JSON.stringify({ v: 1, type: 'registered', display_id: reg.display_id || '', device_id: reg.device_id || '' }),
          'registered');
      } else if ('send' in step) {
        this.sendText(step.send, 'raw');
      } else if ('send_json' in step) {
        this.sendText(JSON.stringify(step.send_json), 'json');
      } else if ('send_binary' in step) {
        this.ws.send(Buffer.from(step.send_binary), { binary: true });
        record(this.scenario, { conn: this.index, ev: 'sent', what: 'binary' });
      } else if ('send_peer_signals' in step) {
        const p = step.send_peer_signals;
        for (let i = 0; i < p.count; i++) {
          this.ws.send(JSON.stringify({ v: 1, type: 'peer_signal', session_id: p.session_id || 's', from_device_id: p.from_device_id || 'peer', payload: { seq: i } }));
        }
        record(this.scenario, { conn: this.index, ev: 'sent', what: 'peer_signals', count: p.count });
      } else if ('ping' in step) {
        this.ws.ping(Buffer.from(String(step.ping)));
        record(this.scenario, { conn: this.index, ev: 'sent', what: 'ping' });
      } else if ('pong' in step) {
        this.ws.pong(Buffer.from(String(step.pong)));
        record(this.scenario, { conn: this.index, ev: 'sent', what: 'pong' });
      } else if ('close' in step) {
        this.ws.close(step.close || 1000);
        record(this.scenario, { conn: this.index, ev: 'sent', what: 'close' });
      } else if ('close_frame_hold' in step) {
        // A close frame written straight onto the socket, after which the server neither reads
        // (so the client's answering close frame goes unnoticed) nor closes TCP until hold_ms
        // have passed.
        const h = step.close_frame_hold || {};
        const code = h.code || 1000;
        const socket = this.ws._socket;
        socket.pause();
        socket.write(Buffer.from([0x88, 0x02, (code >> 8) & 0xff, code & 0xff]));
        setTimeout(() => socket.destroy(), h.hold_ms || 10000);
        record(this.scenario, { conn: this.index, ev: 'sent', what: 'close_frame_hold' });
      } else if ('send_text_bytes' in step) {
        // A text frame holding exactly these bytes, valid UTF-8 or not.
        this.ws.send(Buffer.from(step.send_text_bytes), { binary: false });
        record(this.scenario, { conn: this.index, ev: 'sent', what: 'text_bytes' });
      } else if ('terminate' in step) {
        this.ws.terminate();
        record(this.scenario, { conn: this.index, ev: 'sent', what: 'terminate' });
      } else if ('pause' in step) {
        this.ws._socket.pause();
        record(this.scenario, { conn: this.index, ev: 'paused' });
      } else if ('resume' in step) {
        this.ws._socket.resume();
        record(this.scenario, { conn: this.index, ev: 'resumed' });
      } else if ('wait_for' in step) {
        const w = step.wait_for;
        await this.waitFor(w.type, w.count || 1, w.timeout_ms || 20000);
      } else if ('delay_ms' in step) {
        await new Promise((r) => setTimeout(r, step.delay_ms));
      } else {
        throw new Error('unknown step ' + JSON.stringify(step));
      }
    }
  }

  runAndRecord(steps) {
    return this.run(steps).catch((err) => {
      record(this.scenario, { conn: this.index, ev: 'script_error', text: String(err.message) });
      throw err;
    });
  }
}

function createScenario(setup) {
  const scenario = {
    id: newScenarioId(),
    started: process.hrtime.bigint(),
    records: [],
    connections: [],
    sockets: new Set(),
    scripts: setup.scripts || [],
  };
  const mode = setup.mode || 'ws';
  let server;
  if (mode === 'silent') {
    // Accepts TCP and never says a word: a handshake that never completes.
    server = net.createServer((socket) => {
      const index = scenario.connections.length;
      scenario.connections.push(null);
      scenario.sockets.add(socket);
      record(scenario, { conn: index, ev: 'tcp_open' });
      socket.on('data', (d) => record(scenario, { conn: index, ev: 'tcp_data', len: d.length }));
      socket.on('close', () => {
        scenario.sockets.delete(socket);
        record(scenario, { conn: index, ev: 'close' });
      });
      socket.on('error', () => {});
    });
  } else {
    if (setup.tls) {
      const name = setup.tls;  // "localhost" or "wrong-host"
      server = https.createServer({ key: fs.readFileSync(path.join(CERTS, `${name}.key`)), cert: fs.readFileSync(path.join(CERTS, `${name}.pem`)) });
      server.on('tlsClientError', (err) => record(scenario, { ev: 'tls_error', text: String(err && err.message) }));
    } else {
      server = http.createServer();
    }
    server.on('connection', (socket) => {
      scenario.sockets.add(socket);
      socket.on('close', () => scenario.sockets.delete(socket));
    });
    const wss = new WebSocketServer({ server, maxPayload: 64 * 1024 * 1024 });
    wss.on('connection', (ws, req) => {
      const index = scenario.connections.length;
      const conn = new Connection(scenario, index, ws, req);
      scenario.connections.push(conn);
      const scripts = scenario.scripts;
      const script = scripts.length === 0 ? [] : scripts[Math.min(index, scripts.length - 1)];
      conn.runAndRecord(script).catch(() => {});
    });
    scenario.wss = wss;
  }
  return listenScenario(scenario, server);
}

function closeScenario(scenario) {
  for (const c of scenario.connections) if (c) c.ws.terminate();
  for (const s of scenario.sockets) s.destroy();
  if (scenario.wss) scenario.wss.close();
  scenario.server.close();
}

// "act": runs steps on a connection of the scenario (-1 or none: the newest), by default waiting
// until they are done.
async function act(s, request) {
  const index = request.conn === undefined || request.conn < 0 ? s.connections.length - 1 : request.conn;
  const conn = s.connections[index];
  if (!conn) throw new Error('no connection ' + index);
  const done = conn.runAndRecord(request.steps || []);
  if (request.wait === false) {
    done.catch(() => {});
    return {};
  }
  await done;
  return {};
}

serveScenarios({ create: createScenario, close: closeScenario, ops: { act } });
