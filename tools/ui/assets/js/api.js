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

const listeners = {};
let running = 0;
let jobCount = 0;

export const state = { board: 0, readOnly: false, parts: [], guesses: [] };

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

function setRunning(delta) {
  running += delta;
  const busy = document.getElementById('busy');
  busy.textContent = running ? 'running' : 'idle';
  busy.className = running ? 'running' : 'idle';
  document.getElementById('stop').disabled = running === 0;
}

export function newJob(prefix) {
  jobCount += 1;
  return `${prefix}-${jobCount}`;
}

// Runs a verb: {ok, status, body}. A failure's body is the tool's JSON failure
// object; its message goes to the status line unless quiet.
export async function call(verb, args = [], options = {}, extra = {}) {
  const { quiet, ...more } = extra;
  const body = { board: state.board, args, options, ...more };
  setRunning(1);
  try {
    const r = await fetch(`/api/${verb}`, {
      method: 'POST',
      headers: authorized({ 'Content-Type': 'application/json' }),
      body: JSON.stringify(body),
    });
    let data = null;
    try { data = await r.json(); } catch { data = { message: `HTTP ${r.status}` }; }
    if (!r.ok && !quiet) status(`${verb}: ${data.message}`, true);
    return { ok: r.ok, status: r.status, body: data };
  } catch (e) {
    if (!quiet) status(`${verb}: ${e}`, true);
    return { ok: false, status: 0, body: { message: String(e) } };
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

export async function stop() {
  await fetch('/api/stop', { method: 'POST', headers: authorized({ 'Content-Type': 'application/json' }), body: '{}' });
}

// The events stream, read as text (an EventSource cannot send the token's header):
// "event: NAME" and "data: JSON" lines, a blank line after each event. Reconnects
// after a second when the stream ends.
export function connectEvents() {
  const run = async () => {
    const r = await fetch('/api/events', { headers: authorized(), cache: 'no-store' });
    if (!r.ok || !r.body) throw new Error(`HTTP ${r.status}`);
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
    run().catch(() => {}).finally(() => { emit('offline', null); setTimeout(again, 1000); });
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

// A progress bar and its percent text, bound to one job's events.
export function progressFor(job, bar, text) {
  bar.value = 0;
  text.textContent = '0 %';
  const fn = (d) => {
    if (d.job !== job) return;
    const pct = d.total ? Math.floor((d.done * 100) / d.total) : 100;
    bar.value = pct;
    text.textContent = `${pct} %`;
  };
  on('progress', fn);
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
