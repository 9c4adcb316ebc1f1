// EEPROM programmer: read the whole part, edit it as hex and text, program a loaded
// file or write the bytes that differ from the part (the write verb with --part:
// page by page, each write cycle waited out, each run read back and compared), load
// and save .bin and Intel HEX, diff a file against the part.
import { ask, call, download, hex2, hexN, JobProgress, parseNumber, readFile, state, status } from './api.js';
import { parseIntelHex, toIntelHex } from './ihex.js';

const ROWS = 32; // rows of 16 bytes a page shows
const PAGE = ROWS * 16;
const MOST_A_CALL = 16384; // bytes of one write call: a job of many is stopped between them
let part = null;
let original = new Uint8Array(0); // what the part holds, as last read or written
let buffer = new Uint8Array(0); // what the editor shows
let file = null; // the loaded file: {name, runs} (the runs of addresses it gives)
let diff = null; // Set of addresses where the diffed file and the part differ
let page = 0;
let selected = -1;
let pendingDigit = null;

const $ = (id) => document.getElementById(id);

function slave() {
  const s = parseNumber($('ee-slave').value);
  if (!(s >= 0 && s <= 0x7f)) throw new Error('slave: give 0x00 .. 0x7f');
  return s;
}

function pages() { return Math.max(1, Math.ceil(buffer.length / PAGE)); }

function printable(b) { return b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.'; }

function render() {
  const hex = $('hex');
  hex.replaceChildren();
  const first = page * PAGE;
  const wide = buffer.length > 0x10000;
  for (let row = first; row < Math.min(buffer.length, first + PAGE); row += 16) {
    const line = document.createElement('div');
    line.className = 'r';
    const a = document.createElement('span');
    a.className = 'a';
    a.textContent = row.toString(16).padStart(wide ? 5 : 4, '0') + ': ';
    line.append(a);
    let text = '';
    for (let i = row; i < row + 16 && i < buffer.length; i++) {
      const b = document.createElement('span');
      b.className = 'b';
      b.dataset.addr = i;
      b.textContent = hex2(buffer[i]);
      if (buffer[i] !== original[i]) {
        b.classList.add('edited');
        b.title = `edited: the part holds ${hex2(original[i])}`;
      }
      if (diff && diff.has(i)) b.classList.add('diff');
      if (i === selected) b.classList.add('sel');
      line.append(b);
      text += printable(buffer[i]);
    }
    const c = document.createElement('span');
    c.className = 'c';
    c.textContent = '  ' + text;
    line.append(c);
    hex.append(line);
  }
  $('ee-page').textContent = `page ${page + 1} of ${pages()}`;
  const edits = edited();
  $('ee-edits').textContent = buffer.length ? `${edits} byte${edits === 1 ? '' : 's'} edited` : '';
  $('ee-program').disabled = state.readOnly || !file;
  $('ee-program').textContent = file ? `Program ${file.name}` : 'Program file';
}

// Runs of addresses where a differs from b: {at, length}.
function runsWhere(a, b) {
  const runs = [];
  for (let i = 0; i < a.length; i++) {
    if (a[i] === b[i]) continue;
    const last = runs[runs.length - 1];
    if (last && last.at + last.length === i) last.length += 1;
    else runs.push({ at: i, length: 1 });
  }
  return runs;
}

function edited() { return runsWhere(buffer, original).reduce((n, r) => n + r.length, 0); }

const count = (runs) => runs.reduce((n, r) => n + r.length, 0);

function choosePart() {
  part = state.parts.find((p) => p.name === $('ee-part').value);
}

// Unsaved edits are dropped only when the user says so.
function mayDropEdits(what) {
  const n = edited();
  return n === 0 || confirm(`${n} edited byte${n === 1 ? ' is' : 's are'} not written yet. ${what} anyway and lose ${n === 1 ? 'it' : 'them'}?`);
}

function progress(total, prefix, phases = 1) {
  return new JobProgress(prefix, $('ee-progress'), $('ee-percent'), $('ee-detail'), total, 'bytes', phases);
}

// The whole part as it is now (a fresh read), or null after a failure.
async function readPart(why) {
  const p = progress(part.size, 'eeprom-read');
  const options = { range: `0-${hexN(part.size - 1, 4)}` };
  if (part.address_bytes === 2) options.addr16 = true;
  const r = await call('dump', [hexN(slave(), 2)], options, { job: p.run(1, 1, 0) });
  p.end(r.ok ? part.size : p.done);
  if (!r.ok) {
    if (r.body.stopped) status(`${why}: stopped after reading ${p.done} of ${part.size} bytes`);
    return null;
  }
  return Uint8Array.from(r.body.data);
}

async function readAll() {
  choosePart();
  if (!mayDropEdits('Read the part')) return;
  const data = await readPart('read');
  if (!data) return;
  original = data;
  buffer = original.slice();
  diff = null;
  file = null;
  page = Math.min(page, pages() - 1);
  render();
  status(`read ${original.length} bytes of the ${part.name} at ${hexN(slave(), 2)}`);
}

// Writes the buffer's bytes of the runs, at most MOST_A_CALL a call, each read back
// and compared; one progress for the whole job. True when all were written.
async function writeRuns(runs, what) {
  const pieces = [];
  for (const run of runs) {
    for (let at = run.at; at < run.at + run.length; at += MOST_A_CALL) {
      pieces.push({ at, length: Math.min(MOST_A_CALL, run.at + run.length - at) });
    }
  }
  const total = count(pieces);
  const p = progress(total, 'eeprom-write', 2); // each run written, then read back
  let done = 0;
  for (const [k, piece] of pieces.entries()) {
    const data = [...buffer.subarray(piece.at, piece.at + piece.length)].map(hex2).join(' ');
    const r = await call('write', [hexN(slave(), 2), piece.at],
      { hex: data, part: part.name, verify: true }, { job: p.run(k + 1, pieces.length, done), confirmed: true });
    if (!r.ok) {
      const inRun = Math.max(0, p.done - done);
      p.end(done + inRun);
      const where = `run ${k + 1} of ${pieces.length} (${hexN(piece.at, 4)}-${hexN(piece.at + piece.length - 1, 4)})`;
      const past = `${done + inRun} of ${total} bytes were written`;
      if (r.body.stopped) {
        status(`${what} stopped: ${past}; it stopped in ${where} at about ${hexN(piece.at + inRun, 4)}, the bytes from there on are not written`);
      } else if (!r.cancelled) {
        status(`${what} failed in ${where}: ${r.body.message} (${past} before)`, true);
      }
      // Pages before the failure may hold the new bytes: a fresh read tells.
      render();
      return false;
    }
    original.set(buffer.subarray(piece.at, piece.at + piece.length), piece.at);
    done += piece.length;
  }
  p.end(done);
  render();
  status(`wrote and verified ${done} bytes in ${pieces.length} run${pieces.length === 1 ? '' : 's'}`);
  return true;
}

// The bytes where the editor differs from the part as it is now, read afresh.
async function writeChanges() {
  choosePart();
  const fresh = await readPart('write changes');
  if (!fresh) return;
  original = fresh;
  const runs = runsWhere(buffer, original);
  render();
  if (!runs.length) { status('the part holds what the editor shows: nothing to write'); return; }
  const total = count(runs);
  if (!ask(`Write the ${total} byte${total === 1 ? '' : 's'} that differ from the part to the ${part.name} at ${hexN(slave(), 2)}`)) {
    status('write: cancelled, nothing was sent');
    return;
  }
  await writeRuns(runs, 'write');
}

// The loaded file's bytes, all of them, whatever the part held.
async function programFile() {
  choosePart();
  if (!file) return;
  const total = count(file.runs);
  if (!ask(`Program ${file.name}: write its ${total} bytes to the ${part.name} at ${hexN(slave(), 2)}, each run read back and compared`)) {
    status('program: cancelled, nothing was sent');
    return;
  }
  if (await writeRuns(file.runs, `program ${file.name}`)) {
    status(`programmed ${file.name}: wrote and verified ${total} bytes`);
  }
}

// A file's bytes over the part: {bytes (the buffer with the file's bytes in), runs}.
function fileBytes(f) {
  const out = buffer.slice();
  const given = new Uint8Array(out.length);
  if (/\.(hex|ihex)$/i.test(f.name)) {
    const map = parseIntelHex(new TextDecoder().decode(f.bytes));
    for (const [a, b] of map) {
      if (a >= out.length) throw new Error(`${f.name}: address ${hexN(a, 4)} is past the part's end`);
      out[a] = b;
      given[a] = 1;
    }
  } else {
    if (f.bytes.length > buffer.length) throw new Error(`${f.name} is ${f.bytes.length} bytes, larger than the part (${buffer.length})`);
    out.set(f.bytes, 0);
    given.fill(1, 0, f.bytes.length);
  }
  return { bytes: out, runs: runsWhere(given, new Uint8Array(out.length)) };
}

async function diffFile() {
  const f = await readFile($('ee-diff'));
  $('ee-diff').value = '';
  if (!f) return;
  choosePart();
  const other = fileBytes(f);
  const fresh = await readPart('diff');
  if (!fresh) return;
  original = fresh;
  diff = new Set();
  for (const run of other.runs) {
    for (let i = run.at; i < run.at + run.length; i++) if (other.bytes[i] !== original[i]) diff.add(i);
  }
  const shown = [...diff].slice(0, 64).map((a) => `${hexN(a, 4)}: part ${hex2(original[a])} file ${hex2(other.bytes[a])}`);
  $('ee-diff-result').textContent = `${diff.size} bytes of the part (read now) differ from ${f.name}\n${shown.join('\n')}${diff.size > 64 ? '\n...' : ''}`;
  render();
}

function select(i) {
  if (i < 0 || i >= buffer.length) return;
  selected = i;
  pendingDigit = null;
  page = Math.floor(i / PAGE);
  render();
}

function onKey(e) {
  const moves = {
    ArrowLeft: -1, ArrowRight: 1, ArrowUp: -16, ArrowDown: 16, PageUp: -PAGE, PageDown: PAGE,
  };
  const isHex = /^[0-9a-fA-F]$/.test(e.key);
  if (moves[e.key] === undefined && !isHex && e.key !== 'Home' && e.key !== 'End') return;
  e.preventDefault();
  // The editor takes the keyboard as soon as it has the focus: the page's first byte.
  if (selected < 0) { select(page * PAGE); if (!isHex) return; }
  if (moves[e.key] !== undefined) {
    select(Math.min(buffer.length - 1, Math.max(0, selected + moves[e.key])));
    return;
  }
  if (e.key === 'Home') { select(e.ctrlKey ? 0 : selected - (selected % 16)); return; }
  if (e.key === 'End') { select(e.ctrlKey ? buffer.length - 1 : Math.min(buffer.length - 1, selected - (selected % 16) + 15)); return; }
  if (pendingDigit === null) {
    pendingDigit = e.key;
    const cell = document.querySelector(`#hex [data-addr="${selected}"]`);
    if (cell) cell.textContent = `${e.key}_`;
    return;
  }
  buffer[selected] = parseInt(pendingDigit + e.key, 16);
  pendingDigit = null;
  select(Math.min(selected + 1, buffer.length - 1));
}

function freshBuffer() {
  buffer = new Uint8Array(part.size).fill(0xff);
  original = buffer.slice();
  diff = null;
  file = null;
  page = 0;
  selected = -1;
}

export function initEeprom() {
  const partSelect = $('ee-part');
  for (const p of state.parts) partSelect.append(new Option(`${p.name} (${p.size} bytes, page ${p.page})`, p.name));
  partSelect.value = '24c02';
  choosePart();
  freshBuffer();
  partSelect.addEventListener('change', () => {
    if (!mayDropEdits('Choose another part')) { partSelect.value = part.name; return; }
    choosePart();
    freshBuffer();
    render();
  });
  const guard = (fn) => () => fn().catch((e) => status(e.message, true));
  $('ee-read').addEventListener('click', guard(readAll));
  $('ee-write').addEventListener('click', guard(writeChanges));
  $('ee-program').addEventListener('click', guard(programFile));
  $('ee-prev').addEventListener('click', () => { page = Math.max(0, page - 1); render(); });
  $('ee-next').addEventListener('click', () => { page = Math.min(pages() - 1, page + 1); render(); });
  $('ee-goto').addEventListener('change', () => {
    const a = parseNumber($('ee-goto').value);
    if (a >= 0 && a < buffer.length) select(a); else status('go to: an address within the part', true);
  });
  $('hex').addEventListener('click', (e) => {
    const a = e.target.dataset.addr;
    if (a !== undefined) { select(Number(a)); $('hex').focus(); }
  });
  $('hex').addEventListener('keydown', onKey);
  $('ee-load').addEventListener('change', async () => {
    const f = await readFile($('ee-load'));
    $('ee-load').value = '';
    if (!f) return;
    try {
      const loaded = fileBytes(f);
      buffer = loaded.bytes;
      file = { name: f.name, runs: loaded.runs };
      render();
      $('ee-program').focus();
      status(`${f.name} loaded (${count(file.runs)} bytes): "Program ${f.name}" writes all of them`);
    } catch (e) { status(e.message, true); }
  });
  $('ee-save-bin').addEventListener('click', () => download(`${part.name}.bin`, buffer));
  $('ee-save-hex').addEventListener('click', () => download(`${part.name}.hex`, toIntelHex(buffer), 'text/plain'));
  $('ee-diff').addEventListener('change', guard(diffFile));
  render();
}
