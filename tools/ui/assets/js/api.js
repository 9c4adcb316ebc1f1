// The server's API: one POST a verb (the tool's verbs, JSON in and out), the events
// stream, and the page's shared state (the board chosen, the running jobs).
//
// The token: taken from the address the page was opened with, kept for this tab
// (sessionStorage: this origin alone, so this port alone) and sent in a header on
// every API call and the events stream. The server's cookie opens the page's files
// only: any other server on this host is sent that cookie too.
const TOKEN_KEY = 'usbbridge-token';
const opened = new URLSearchParams(location.search).get('token');
if (opened) {
  sessionStorage.setItem(TOKEN_KEY, opened);
  history.replaceState(null, '', location.pathname + location.hash);
}
const token = sessionStorage.getItem(TOKEN_KEY) || '';
const authorized = (headers = {}) => ({ ...headers, 'X-Usbbridge-Token': token });

// This page's name for its jobs: Stop stops what this page started, and a job of
// another page (another tab on the same server) is told apart.
const pageId = [...crypto.getRandomValues(new Uint8Array(8))].map((b) => b.toString(16).padStart(2, '0')).join('');
let others = null; // the job of another page that runs now, or null

const listeners = {};
let running = 0;
let jobCount = 0;

export const state = { board: 0, readOnly: false, parts: [], guesses: [], online: true };

export function on(name, fn) {
  (listeners[name] ||= []).push(fn);
}

function emit(name, data) {
  for (const fn of listeners[name] || []) fn(data);
}

export function status(text, isError = false) {
  const el = document.getElementById('status');
  el.textContent = text;
  el.className = isError ? 'error' : '';
}

function showBusy() {
  const busy = document.getElementById('busy');
  const waiting = running > 0 && others !== null;
  const word = !state.online ? 'server gone' : waiting ? "waiting: another client's job runs" : running ? 'running' : 'idle';
  busy.textContent = word;
  busy.className = !state.online ? 'offline' : waiting ? 'waiting' : word;
  document.getElementById('stop').disabled = running === 0;
}

function setRunning(delta) {
  running += delta;
  showBusy();
}

// The server answers (again) or is gone: the header says so, in words.
export function setOnline(online) {
  if (state.online === online) return;
  state.online = online;
  showBusy();
  if (!online) status(GONE, true);
  else if (document.getElementById('status').textContent === GONE) status('the server answers again');
}

const GONE = 'the server does not answer: is usbbridge ui still running? Start it again and open the URL it prints';

export function newJob(prefix) {
  jobCount += 1;
  return `${prefix}-${jobCount}`;
}

// What the page calls each verb, and the page's names for the tool's options, so
// that a message speaks of what the page shows.
const VERB_WORDS = {
  dump: 'read', read: 'read', write: 'write', get: 'read register', set: 'write register',
  isp: 'ISP', list: 'boards', scan: 'scan', 'irp-status': 'IRP status', reset: 'reset',
  clear: 'clear buffer', delay: 'delay', speed: 'speed mode', polling: 'polling',
  enum: 'enumerate', raw: 'raw',
};
const OPTION_WORDS = {
  addr16: 'a two-byte address', pad: 'a Pad byte', board: 'the Board chooser', part: 'the Part',
  page: 'the page size', mask: 'the Mask', verify: 'verify', erase: 'erase first',
  slave: 'the Slave', aux: 'the bus clock', range: 'the range', hex: 'the data',
};

export function pageWords(message) {
  return String(message).replace(/--([a-z0-9][a-z0-9-]*)( BYTE)?/g,
    (whole, name) => OPTION_WORDS[name] || `'${name}'`);
}

// Verbs that write to the bus or change the board: the page asks before each, in the
// same dialog ("ask": what it does, in words; "confirmed": the caller asked already).
const CHANGING = new Set(['write', 'set', 'raw', 'isp', 'delay', 'speed', 'enum', 'polling', 'reset', 'clear']);

export function ask(what) {
  return confirm(`${what} on board ${state.board}?`);
}

// Runs a verb: {ok, status, body}. A failure's body is the tool's JSON failure
// object; its message goes to the status line unless quiet. A success clears an
// error left on the status line by an earlier call.
export async function call(verb, args = [], options = {}, extra = {}) {
  const { quiet, ask: question, confirmed, ...more } = extra;
  const words = VERB_WORDS[verb] || verb;
  if (CHANGING.has(verb) && !confirmed && !ask(question || `Send ${words} ${args.join(' ')}`.trim())) {
    status(`${words}: cancelled, nothing was sent`);
    return { ok: false, status: 0, cancelled: true, body: { message: 'cancelled' } };
  }
  const body = { board: state.board, args, options, owner: pageId, ...more };
  setRunning(1);
  try {
    const r = await fetch(`/api/${verb}`, {
      method: 'POST',
      headers: authorized({ 'Content-Type': 'application/json' }),
      body: JSON.stringify(body),
    });
    setOnline(true);
    let data = null;
    try { data = await r.json(); } catch { data = { message: `HTTP ${r.status}` }; }
    if (!r.ok) {
      const text = String(data.message || `HTTP ${r.status}`).replace(new RegExp(`^${verb}: `), '');
      data.message = pageWords(text);
      if (!quiet) status(`${words}: ${data.message}`, true);
      if (verb !== 'list' && (r.status === 404 || (r.status === 502 && data.code === -1)) && !data.stopped) emit('board-failure', { verb, words });
    } else if (document.getElementById('status').className === 'error') {
      status('');
    }
    return { ok: r.ok, status: r.status, body: data };
  } catch {
    // fetch fails only when no answer came: the server is gone.
    setOnline(false);
    return { ok: false, status: 0, body: { message: GONE } };
  } finally {
    setRunning(-1);
  }
}

export async function get(name) {
  const r = await fetch(`/api/${name}`, { headers: authorized() });
  const data = await r.json();
  if (!r.ok) throw new Error(data.message || `HTTP ${r.status}`);
  return data;
}

// Stops what this page started (its running job, its calls still waiting): the
// server's answer, {stopped, others_run}.
export async function stop() {
  const r = await fetch('/api/stop', {
    method: 'POST', headers: authorized({ 'Content-Type': 'application/json' }), body: JSON.stringify({ owner: pageId }),
  });
  return r.json();
}

on('worker', (d) => {
  others = d.running && d.owner !== pageId ? d : null;
  showBusy();
});

// The events stream, read as text (an EventSource cannot send the token's header):
// "event: NAME" and "data: JSON" lines, a blank line after each event. Reconnects
// after a second when the stream ends.
export function connectEvents() {
  const run = async () => {
    const r = await fetch('/api/events', { headers: authorized(), cache: 'no-store' });
    if (!r.ok || !r.body) throw new Error(`HTTP ${r.status}`);
    setOnline(true);
    const reader = r.body.pipeThrough(new TextDecoderStream()).getReader();
    let text = '';
    let name = null;
    let data = null;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      text += value;
      let end;
      while ((end = text.indexOf('\n')) >= 0) {
        const line = text.slice(0, end);
        text = text.slice(end + 1);
        if (line.startsWith('event: ')) name = line.slice(7);
        else if (line.startsWith('data: ')) data = line.slice(6);
        else if (line === '' && name) {
          emit(name, data === null ? null : JSON.parse(data));
          name = null;
          data = null;
        }
      }
    }
  };
  const again = () => {
    run().catch(() => {}).finally(() => { setOnline(false); setTimeout(again, 1000); });
  };
  again();
}

// Whole numbers as the tool writes them: decimal, or hex with 0x.
export function parseNumber(text) {
  const t = String(text).trim();
  if (/^0x[0-9a-f]+$/i.test(t)) return parseInt(t, 16);
  if (/^\d+$/.test(t)) return parseInt(t, 10);
  return NaN;
}

export const hex2 = (n) => n.toString(16).padStart(2, '0');
export const hexN = (n, w) => '0x' + n.toString(16).padStart(w, '0');

// One progress bar for a whole job of several calls: what is done of the total,
// the rate, the time left and the run in hand ("run k of N"). Each call's progress
// events count from the bytes the runs before it did. A call of phases > 1 passes
// over its bytes more than once (a write, then its read back): its events start
// from 0 again for each pass, and the bar gives each pass its share.
const active = new Set();
on('progress', (d) => { for (const p of active) p.event(d); });

function rate(n) {
  return n >= 1024 ? `${(n / 1024).toFixed(1)} KiB/s` : `${Math.round(n)} B/s`;
}

export class JobProgress {
  constructor(prefix, bar, percent, detail, total, unit = 'bytes', phases = 1) {
    Object.assign(this, { prefix, bar, percent, detail, total, unit, phases, done: 0, k: 1, n: 1, base: 0, job: null });
    this.bar.max = 100;
    this.started = performance.now();
    active.add(this);
    this.show();
  }

  // The next call of the job, the bytes before it done: its job name.
  run(k, n, base) {
    Object.assign(this, { k, n, base, done: base, share: base, phase: 0, last: 0, job: newJob(this.prefix) });
    this.show();
    return this.job;
  }

  event(d) {
    if (d.job !== this.job) return;
    if (d.done < this.last && this.phase + 1 < this.phases) this.phase += 1;
    this.last = d.done;
    // done: the bytes of the first pass (written); share: the bar's part of all passes.
    this.done = this.base + (this.phase ? d.total : d.done);
    this.share = this.base + (this.phase * d.total + d.done) / this.phases;
    this.show();
  }

  // The job has ended with done of the total.
  end(done = this.done) {
    this.done = done;
    this.share = done;
    this.job = null;
    active.delete(this);
    this.show(true);
  }

  show(ended = false) {
    const pct = this.total ? Math.floor(((this.share ?? this.done) * 100) / this.total) : 100;
    this.bar.value = pct;
    this.percent.textContent = `${pct} %`;
    const seconds = (performance.now() - this.started) / 1000;
    const parts = [`${this.done} of ${this.total} ${this.unit}`];
    if (seconds > 0.2 && this.done > 0) {
      const perSecond = this.done / seconds;
      parts.push(this.unit === 'bytes' ? rate(perSecond) : `${perSecond.toFixed(1)} ${this.unit}/s`);
      if (!ended && this.done < this.total) parts.push(`${Math.ceil((this.total - this.done) / perSecond)} s left`);
    }
    if (this.n > 1) parts.push(`run ${this.k} of ${this.n}`);
    if (this.phase > 0 && !ended) parts.push('reading back');
    if (this.detail) this.detail.textContent = parts.join(' · ');
  }
}

export function download(name, bytes, type = 'application/octet-stream') {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function readFile(input) {
  const file = input.files[0];
  if (!file) return Promise.resolve(null);
  return file.arrayBuffer().then((b) => ({ name: file.name, bytes: new Uint8Array(b) }));
}
