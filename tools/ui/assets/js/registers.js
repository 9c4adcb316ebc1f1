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

function draw() {
  const canvas = $('plot');
  const g = canvas.getContext('2d');
  const w = canvas.width;
  const h = canvas.height;
  const left = 40;
  g.clearRect(0, 0, w, h);
  g.strokeStyle = '#d5d9e2';
  g.fillStyle = '#687083';
  g.font = '11px sans-serif';
  for (const v of [0, 64, 128, 192, 255]) {
    const y = h - 10 - (v / 255) * (h - 20);
    g.beginPath(); g.moveTo(left, y); g.lineTo(w, y); g.stroke();
    g.fillText(hexN(v, 2), 4, y + 4);
  }
  if (samples.length < 1) return;
  const t0 = samples[0].t;
  const span = Math.max(1, samples[samples.length - 1].t - t0);
  watched.forEach((reg, k) => {
    g.strokeStyle = COLORS[k % COLORS.length];
    g.lineWidth = 1.5;
    g.beginPath();
    samples.forEach((s, i) => {
      const x = left + ((s.t - t0) / span) * (w - left - 4);
      const y = h - 10 - (s.values[k] / 255) * (h - 20);
      if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
    });
    g.stroke();
  });
  g.fillStyle = '#687083';
  g.fillText(`${(span / 1000).toFixed(1)} s`, w - 40, h - 1);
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
  draw();
  void state;
}
