// Bus traffic: every session's messages on the boards as the service's bus stream
// gives them (this page's, the tool's, any program's), each with its outcome:
// acknowledged, not acknowledged (NACK), busy, or a bus error. The live log shows the
// library's own records of this server's calls; this shows the bus.
import { get, on } from './api.js';

const $ = (id) => document.getElementById(id);
const MAX_ROWS = 2000;
const KEPT = 20000;
const OUTCOME = { ack: 'ACK', nack: 'NACK', busy: 'busy', error: 'bus error' };
const messages = [];
let lostByService = 0;
let shown = 0;

function passes(m) {
  const board = $('traffic-board').value.trim();
  const slave = $('traffic-slave').value.trim();
  if (board !== '' && m.board !== board) return false;
  if (slave !== '' && (m.event || m.addr !== Number(slave))) return false;
  return true;
}

function time(us) {
  const d = new Date(Math.floor(us / 1000));
  return d.toLocaleTimeString([], { hour12: false }) + '.' + String(us % 1000000).padStart(6, '0');
}

function spaced(hex) {
  return hex.replace(/(..)(?!$)/g, '$1 ');
}

function row(m) {
  const tr = document.createElement('tr');
  const cells = m.event
    ? [time(m.us), m.board, '', '', m.event, '', m.comment]
    : [time(m.us), m.board, '0x' + m.addr.toString(16).padStart(2, '0'), m.dir === 'r' ? 'R' : 'W',
      OUTCOME[m.outcome] || m.outcome, m.length,
      spaced(m.hex) + (m.length * 2 > m.hex.length ? ' ...' : '') + (m.comment ? ` (${m.comment})` : '')];
  for (const v of cells) {
    const td = document.createElement('td');
    td.textContent = v;
    tr.append(td);
  }
  tr.dataset.outcome = m.event ? 'event' : m.outcome;
  if (!m.event && m.outcome !== 'ack') tr.classList.add('refused');
  return tr;
}

function redraw() {
  const body = $('traffic-table').tBodies[0];
  body.replaceChildren(...messages.filter(passes).slice(-MAX_ROWS).map(row));
}

function showStatus(s) {
  const el = $('traffic-status');
  el.textContent = s ? s.text : 'no bus stream: this server gives none';
  el.dataset.state = s ? s.state : 'unavailable';
}

function showCounts() {
  $('traffic-counts').textContent = `${shown} messages` +
    (lostByService ? `; ${lostByService} lost (this server read the stream too slowly)` : '');
}

export function initBusView() {
  on('bus', (d) => {
    const fresh = [];
    for (const m of d.messages) {
      if (m.dropped !== undefined) { lostByService += m.dropped; continue; }
      messages.push(m);
      if (!m.event) ++shown;
      fresh.push(m);
    }
    if (messages.length > KEPT) messages.splice(0, messages.length - KEPT);
    showCounts();
    if ($('traffic-pause').checked) return;
    const body = $('traffic-table').tBodies[0];
    const rows = fresh.filter(passes).slice(-MAX_ROWS).map(row);
    body.append(...rows);
    while (body.rows.length > MAX_ROWS) body.deleteRow(0);
  });
  on('bus-status', showStatus);
  // The state now; later changes come as events.
  get('bus-status').then(showStatus).catch(() => showStatus(null));
  for (const id of ['traffic-board', 'traffic-slave']) $(id).addEventListener('change', redraw);
  $('traffic-pause').addEventListener('change', redraw);
  $('traffic-clear').addEventListener('click', () => { messages.length = 0; shown = 0; showCounts(); redraw(); });
}
