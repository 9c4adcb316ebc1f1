// EEPROM programmer: read the whole part, edit it as hex and text, write the changed
// bytes back (the write verb with --part: page by page, each write cycle waited out,
// then verified), load and save .bin and Intel HEX, diff against a file.
import { call, download, hex2, hexN, newJob, parseNumber, progressFor, readFile, state, status } from './api.js';
import { parseIntelHex, toIntelHex } from './ihex.js';

const ROWS = 32; // rows of 16 bytes a page shows
let part = null;
let original = new Uint8Array(0); // what the part holds, as last read or written
let buffer = new Uint8Array(0); // what the editor shows
let diff = null; // Set of addresses that differ from the diffed file
let page = 0;
let selected = -1;
let pendingDigit = null;

const $ = (id) => document.getElementById(id);

function slave() {
  const s = parseNumber($('ee-slave').value);
  if (!(s >= 0 && s <= 0x7f)) throw new Error('slave: give 0x00 .. 0x7f');
  return s;
}

function pages() { return Math.max(1, Math.ceil(buffer.length / (ROWS * 16))); }

function printable(b) { return b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.'; }

function render() {
  const hex = $('hex');
  hex.replaceChildren();
  const first = page * ROWS * 16;
  const wide = buffer.length > 0x10000;
  for (let row = first; row < Math.min(buffer.length, first + ROWS * 16); row += 16) {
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
      if (buffer[i] !== original[i]) b.classList.add('edited');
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
  const edits = changedRuns().reduce((n, r) => n + r.length, 0);
  $('ee-edits').textContent = buffer.length ? `${edits} byte${edits === 1 ? '' : 's'} edited` : '';
}

// Runs of changed bytes: {at, length}.
function changedRuns() {
  const runs = [];
  for (let i = 0; i < buffer.length; i++) {
    if (buffer[i] === original[i]) continue;
    const last = runs[runs.length - 1];
    if (last && last.at + last.length === i) last.length += 1;
    else runs.push({ at: i, length: 1 });
  }
  return runs;
}

function choosePart() {
  part = state.parts.find((p) => p.name === $('ee-part').value);
}

async function readAll() {
  choosePart();
  const job = newJob('eeprom-read');
  progressFor(job, $('ee-progress'), $('ee-percent'));
  const options = { range: `0-${hexN(part.size - 1, 4)}` };
  if (part.address_bytes === 2) options.addr16 = true;
  const r = await call('dump', [hexN(slave(), 2)], options, { job });
  if (!r.ok) return;
  original = Uint8Array.from(r.body.data);
  buffer = original.slice();
  diff = null;
  page = Math.min(page, pages() - 1);
  render();
  status(`read ${original.length} bytes of the ${part.name} at ${hexN(slave(), 2)}`);
}

async function writeChanges() {
  choosePart();
  const runs = changedRuns();
  if (!runs.length) { status('nothing edited'); return; }
  const total = runs.reduce((n, r) => n + r.length, 0);
  if (!confirm(`Write ${total} changed bytes to the ${part.name} at ${hexN(slave(), 2)} on board ${state.board}?`)) return;
  let done = 0;
  for (const run of runs) {
    const job = newJob('eeprom-write');
    progressFor(job, $('ee-progress'), $('ee-percent'));
    const data = [...buffer.subarray(run.at, run.at + run.length)].map(hex2).join(' ');
    const r = await call('write', [hexN(slave(), 2), run.at], { hex: data, part: part.name, verify: true }, { job });
    if (!r.ok) { render(); return; }
    original.set(buffer.subarray(run.at, run.at + run.length), run.at);
    done += run.length;
  }
  $('ee-progress').value = 100;
  $('ee-percent').textContent = '100 %';
  render();
  status(`wrote and verified ${done} bytes in ${runs.length} run${runs.length === 1 ? '' : 's'}`);
}

function fileBytes(f) {
  if (/\.(hex|ihex)$/i.test(f.name)) {
    const map = parseIntelHex(new TextDecoder().decode(f.bytes));
    const out = buffer.slice();
    for (const [a, b] of map) {
      if (a >= out.length) throw new Error(`${f.name}: address ${hexN(a, 4)} is past the part's end`);
      out[a] = b;
    }
    return out;
  }
  if (f.bytes.length > buffer.length) throw new Error(`${f.name} is ${f.bytes.length} bytes, larger than the part (${buffer.length})`);
  const out = buffer.slice();
  out.set(f.bytes, 0);
  return out;
}

function select(i) {
  if (i < 0 || i >= buffer.length) return;
  selected = i;
  pendingDigit = null;
  page = Math.floor(i / (ROWS * 16));
  render();
}

function onKey(e) {
  if (selected < 0) return;
  const moves = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -16, ArrowDown: 16 };
  if (moves[e.key] !== undefined) {
    select(selected + moves[e.key]);
    e.preventDefault();
    return;
  }
  if (!/^[0-9a-fA-F]$/.test(e.key)) return;
  e.preventDefault();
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

export function initEeprom() {
  const partSelect = $('ee-part');
  for (const p of state.parts) partSelect.append(new Option(`${p.name} (${p.size} bytes, page ${p.page})`, p.name));
  partSelect.value = '24c02';
  choosePart();
  buffer = new Uint8Array(part.size).fill(0xff);
  original = buffer.slice();
  partSelect.addEventListener('change', () => {
    choosePart();
    buffer = new Uint8Array(part.size).fill(0xff);
    original = buffer.slice();
    diff = null;
    page = 0;
    selected = -1;
    render();
  });
  $('ee-read').addEventListener('click', () => readAll().catch((e) => status(e.message, true)));
  $('ee-write').addEventListener('click', () => writeChanges().catch((e) => status(e.message, true)));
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
    if (!f) return;
    try { buffer = fileBytes(f); render(); status(`${f.name} loaded: write the changes to program it`); } catch (e) { status(e.message, true); }
    $('ee-load').value = '';
  });
  $('ee-save-bin').addEventListener('click', () => download(`${part.name}.bin`, buffer));
  $('ee-save-hex').addEventListener('click', () => download(`${part.name}.hex`, toIntelHex(buffer), 'text/plain'));
  $('ee-diff').addEventListener('change', async () => {
    const f = await readFile($('ee-diff'));
    if (!f) return;
    try {
      const other = fileBytes(f);
      diff = new Set();
      for (let i = 0; i < original.length; i++) if (other[i] !== original[i]) diff.add(i);
      const shown = [...diff].slice(0, 64).map((a) => `${hexN(a, 4)}: part ${hex2(original[a])} file ${hex2(other[a])}`);
      $('ee-diff-result').textContent = `${diff.size} bytes differ from ${f.name}\n${shown.join('\n')}${diff.size > 64 ? '\n...' : ''}`;
      render();
    } catch (e) { status(e.message, true); }
    $('ee-diff').value = '';
  });
  render();
}
