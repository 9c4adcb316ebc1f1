// Registers: the table of a register device (read, write, masked write) and the
// watch: chosen registers polled at a rate and plotted as lines over time.
import { call, download, hex2, hexN, parseNumber, state, status } from './api.js';

const $ = (id) => document.getElementById(id);
const COLORS = ['#2a62c9', '#c62828', '#2e7d32', '#b35c00', '#6a1b9a', '#00838f', '#5d4037', '#ad1457'];
const MAX_SAMPLES = 3000;
let samples = []; // {t, values: [..]}
let watched = [];
let timer = null;
let started = 0;

function slave() {
  const s = parseNumber($('reg-slave').value);
  if (!(s >= 0 && s <= 0x7f)) throw new Error('slave: give 0x00 .. 0x7f');
  return s;
}

async function readTable() {
  const r = await call('dump', [hexN(slave(), 2)]);
  if (!r.ok) return;
  const table = $('reg-table');
  table.replaceChildren();
  const head = table.insertRow();
  head.insertCell().textContent = '';
  for (let c = 0; c < 16; c++) head.insertCell().textContent = c.toString(16);
  for (let row = 0; row < r.body.data.length; row += 16) {
    const tr = table.insertRow();
    tr.insertCell().textContent = hex2(r.body.first + row);
    for (let c = 0; c < 16 && row + c < r.body.data.length; c++) {
      const td = tr.insertCell();
      const addr = r.body.first + row + c;
      td.textContent = hex2(r.body.data[row + c]);
      td.dataset.addr = addr;
      td.addEventListener('click', () => {
        for (const el of table.querySelectorAll('.sel')) el.classList.remove('sel');
        td.classList.add('sel');
        $('reg-addr').value = hexN(addr, 2);
        $('reg-value').value = hexN(r.body.data[row + c], 2);
      });
    }
  }
  status(`read ${r.body.data.length} registers of ${hexN(slave(), 2)}`);
}

async function getOne() {
  const r = await call('get', [hexN(slave(), 2), $('reg-addr').value.trim()]);
  $('reg-result').textContent = '';
  if (r.ok) $('reg-result').textContent = `${hexN(r.body.subaddress, 2)} = ${hexN(r.body.value, 2)}`;
}

async function setOne() {
  const options = {};
  if ($('reg-mask').value.trim()) options.mask = $('reg-mask').value.trim();
  const [reg, value] = [$('reg-addr').value.trim(), $('reg-value').value.trim()];
  const question = `Write ${value} to register ${reg} of ${hexN(slave(), 2)}${options.mask ? ` (bits of mask ${options.mask} only)` : ''}`;
  const r = await call('set', [hexN(slave(), 2), reg, value], options, { ask: question });
  $('reg-result').textContent = '';
  if (r.ok) {
    $('reg-result').textContent = `wrote ${hexN(r.body.value, 2)} to ${hexN(r.body.subaddress, 2)}` +
      (r.body.previous !== null ? ` (was ${hexN(r.body.previous, 2)})` : '');
  }
}

// The plot's geometry: the drawing area inside the axes, in CSS pixels.
const PAD = { left: 88, right: 10, top: 10, bottom: 34 };
let pointer = null; // the pointer's x over the plot (CSS pixels), or null

// The samples the chosen window shows (the last N seconds, or all).
function shownSamples() {
  const seconds = Number($('watch-window').value);
  if (!seconds || !samples.length) return samples;
  const from = samples[samples.length - 1].t - seconds * 1000;
  return samples.filter((s) => s.t >= from);
}

// A step of 1, 2 or 5 times a power of ten that gives about n ticks over span.
function niceStep(span, n) {
  const raw = span / n;
  const power = 10 ** Math.floor(Math.log10(raw));
  return [1, 2, 5, 10].map((m) => m * power).find((s) => s >= raw) || raw;
}

const valueText = (v) => `${hexN(v, 2)} (${v})`;

function draw() {
  const canvas = $('plot');
  // Sharp on high-density screens: the backing store has the device's pixels.
  const ratio = window.devicePixelRatio || 1;
  const cssWidth = canvas.clientWidth || 900;
  const cssHeight = canvas.clientHeight || 260;
  if (canvas.width !== Math.round(cssWidth * ratio) || canvas.height !== Math.round(cssHeight * ratio)) {
    canvas.width = Math.round(cssWidth * ratio);
    canvas.height = Math.round(cssHeight * ratio);
  }
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  const w = cssWidth - PAD.left - PAD.right;
  const h = cssHeight - PAD.top - PAD.bottom;
  const yOf = (v) => PAD.top + h - (v / 255) * h;
  g.clearRect(0, 0, cssWidth, cssHeight);
  g.font = '11px sans-serif';
  g.lineWidth = 1;
  g.strokeStyle = '#d5d9e2';
  g.fillStyle = '#687083';
  g.textAlign = 'right';
  g.textBaseline = 'middle';
  for (const v of [0, 0x40, 0x80, 0xc0, 0xff]) {
    g.beginPath(); g.moveTo(PAD.left, yOf(v)); g.lineTo(PAD.left + w, yOf(v)); g.stroke();
    g.fillText(valueText(v), PAD.left - 6, yOf(v));
  }
  const shown = shownSamples();
  const t0 = shown.length ? shown[0].t : 0;
  const span = Math.max(1000, shown.length ? shown[shown.length - 1].t - t0 : 0);
  const xOf = (t) => PAD.left + ((t - t0) / span) * w;
  // Time ticks, in seconds since the watch started.
  g.textAlign = 'center';
  g.textBaseline = 'top';
  const step = niceStep(span / 1000, 6) * 1000;
  for (let t = Math.ceil(t0 / step) * step; t <= t0 + span; t += step) {
    g.beginPath(); g.moveTo(xOf(t), PAD.top); g.lineTo(xOf(t), PAD.top + h); g.stroke();
    g.fillText(`${(t / 1000).toFixed(step < 1000 ? 1 : 0)}`, xOf(t), PAD.top + h + 4);
  }
  g.fillText('time (s)', PAD.left + w / 2, PAD.top + h + 18);
  g.save();
  g.translate(12, PAD.top + h / 2);
  g.rotate(-Math.PI / 2);
  g.fillText('value', 0, -6);
  g.restore();
  // Each register's values as steps: a value holds until the next sample.
  watched.forEach((reg, k) => {
    g.strokeStyle = COLORS[k % COLORS.length];
    g.lineWidth = 1.5;
    g.beginPath();
    shown.forEach((s, i) => {
      const x = xOf(s.t);
      const y = yOf(s.values[k]);
      if (i === 0) g.moveTo(x, y);
      else { g.lineTo(x, yOf(shown[i - 1].values[k])); g.lineTo(x, y); }
    });
    g.stroke();
  });
  // The readout under the pointer: the sample in force at that time.
  const readout = $('plot-readout');
  if (pointer === null || !shown.length || pointer < PAD.left || pointer > PAD.left + w) {
    readout.textContent = shown.length ? 'point at the plot to read its values' : '';
    return;
  }
  const t = t0 + ((pointer - PAD.left) / w) * span;
  let at = shown[0];
  for (const s of shown) if (s.t <= t) at = s;
  g.strokeStyle = '#1d2330';
  g.lineWidth = 1;
  g.setLineDash([3, 3]);
  g.beginPath(); g.moveTo(pointer, PAD.top); g.lineTo(pointer, PAD.top + h); g.stroke();
  g.setLineDash([]);
  readout.textContent = `${(at.t / 1000).toFixed(2)} s: ` +
    watched.map((reg, k) => `${hexN(reg, 2)} = ${valueText(at.values[k])}`).join(', ');
}

// The text alternative: the last samples as a table, newest first.
function fillTable() {
  if (!$('plot-table-box').open) return;
  const table = $('plot-table');
  table.replaceChildren();
  const head = table.createTHead().insertRow();
  for (const text of ['time (s)', ...watched.map((a) => hexN(a, 2))]) {
    const th = document.createElement('th');
    th.textContent = text;
    head.append(th);
  }
  const body = table.createTBody();
  for (const s of shownSamples().slice(-50).reverse()) {
    const tr = body.insertRow();
    tr.insertCell().textContent = (s.t / 1000).toFixed(2);
    for (const v of s.values) tr.insertCell().textContent = valueText(v);
  }
}

async function tick() {
  const lo = Math.min(...watched);
  const hi = Math.max(...watched);
  const r = await call('dump', [hexN(slave(), 2)], { range: `${hexN(lo, 2)}-${hexN(hi, 2)}` }, { quiet: true });
  if (timer === null) return;
  if (r.ok) {
    samples.push({ t: performance.now() - started, values: watched.map((a) => r.body.data[a - lo]) });
    if (samples.length > MAX_SAMPLES) samples.shift();
    $('plot').dataset.samples = samples.length;
    $('plot').dataset.last = JSON.stringify(samples[samples.length - 1].values);
    $('watch-count').textContent = `${samples.length} samples`;
    draw();
    fillTable();
  } else {
    status(`watch: ${r.body.message}`, true);
  }
  timer = setTimeout(tick, Math.max(20, Number($('watch-ms').value) || 200));
}

function startWatch() {
  const regs = $('watch-regs').value.split(/[\s,]+/).filter(Boolean).map(parseNumber);
  if (!regs.length || regs.some((a) => !(a >= 0 && a <= 0xff))) {
    status('watch: registers 0x00 .. 0xff, separated by commas', true);
    return;
  }
  if (timer !== null) clearTimeout(timer);
  if (JSON.stringify(regs) !== JSON.stringify(watched)) { samples = []; started = performance.now(); }
  if (!samples.length) started = performance.now();
  watched = regs;
  const legend = $('plot-legend');
  legend.replaceChildren(...regs.map((a, k) => {
    const s = document.createElement('span');
    s.textContent = `— ${hexN(a, 2)}`;
    s.style.color = COLORS[k % COLORS.length];
    return s;
  }));
  $('watch-start').disabled = true;
  $('watch-pause').disabled = false;
  timer = 0;
  tick();
}

function pauseWatch() {
  if (timer) clearTimeout(timer);
  timer = null;
  $('watch-start').disabled = false;
  $('watch-pause').disabled = true;
}

function exportCsv() {
  const lines = [['ms', ...watched.map((a) => hexN(a, 2))].join(',')];
  for (const s of samples) lines.push([s.t.toFixed(1), ...s.values].join(','));
  download(`registers-${hexN(slave(), 2)}.csv`, lines.join('\n') + '\n', 'text/csv');
}

export function initRegisters() {
  const guard = (fn) => () => fn().catch((e) => status(e.message, true));
  $('reg-read').addEventListener('click', guard(readTable));
  $('reg-get').addEventListener('click', guard(getOne));
  $('reg-set').addEventListener('click', guard(setOne));
  $('watch-start').addEventListener('click', () => { try { slave(); startWatch(); } catch (e) { status(e.message, true); } });
  $('watch-pause').addEventListener('click', pauseWatch);
  $('watch-csv').addEventListener('click', exportCsv);
  const plot = $('plot');
  plot.addEventListener('pointermove', (e) => { pointer = e.clientX - plot.getBoundingClientRect().left; draw(); });
  plot.addEventListener('pointerleave', () => { pointer = null; draw(); });
  $('watch-window').addEventListener('change', () => { draw(); fillTable(); });
  $('plot-table-box').addEventListener('toggle', fillTable);
  window.addEventListener('resize', draw);
  draw();
  void state;
}
