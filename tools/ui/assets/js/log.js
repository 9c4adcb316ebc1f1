// Live log: the decoded transactions as they happen, filtered, paused, exported.
import { download, hexN, on } from './api.js';

const $ = (id) => document.getElementById(id);
const MAX_ROWS = 2000;
const records = [];
let dropped = 0;

function passes(r) {
  const board = $('log-board').value;
  const slave = $('log-slave').value.trim();
  const dir = $('log-dir').value;
  if (board !== '' && String(r.board) !== board) return false;
  if (slave !== '' && r.slave !== Number(slave)) return false;
  if (dir !== '' && r.type !== dir) return false;
  return true;
}

function row(r) {
  const tr = document.createElement('tr');
  const cells = r.kind === 'damaged'
    ? [`line ${r.line}`, '', r.board, '', 'damaged', '', '', '', r.problem]
    : [r.busy ? `${r.first_index}-${r.index}` : r.index, r.delta_ms, r.board, r.type === 'W' ? '->' : '<-',
      r.command, r.kind === 'reply' ? '' : hexN(r.slave, 2),
      r.kind === 'reply' ? '' : hexN(r.subaddress, r.subaddress_bytes * 2), r.bytes,
      (r.busy ? `x${r.busy} busy, then ` : '') + r.data + (r.bytes > 64 ? ' ...' : '') + (r.truncated ? ' (truncated)' : '')];
  for (const v of cells) {
    const td = document.createElement('td');
    td.textContent = v;
    tr.append(td);
  }
  tr.dataset.slave = r.slave;
  tr.dataset.type = r.type;
  return tr;
}

function redraw() {
  const body = $('log-table').tBodies[0];
  body.replaceChildren(...records.filter(passes).slice(-MAX_ROWS).map(row));
}

export function initLog() {
  on('log', (r) => {
    records.push(r);
    if (records.length > 20000) records.splice(0, records.length - 20000);
    if ($('log-pause').checked || !passes(r)) return;
    const body = $('log-table').tBodies[0];
    body.append(row(r));
    while (body.rows.length > MAX_ROWS) body.deleteRow(0);
  });
  on('dropped', (d) => {
    dropped = d.dropped;
    $('log-dropped').textContent = `${dropped} events dropped (the page fell behind)`;
  });
  for (const id of ['log-board', 'log-slave', 'log-dir']) $(id).addEventListener('change', redraw);
  $('log-pause').addEventListener('change', redraw);
  $('log-clear').addEventListener('click', () => { records.length = 0; redraw(); });
  $('log-export').addEventListener('click', () => {
    const text = records.filter(passes).map((r) => JSON.stringify(r)).join('\n') + '\n';
    download('usbbridge-log.jsonl', text, 'application/x-ndjson');
  });
}
