// Boards: the open slots, their reset, buffer, IRP status and settings.
import { call, on, state, status } from './api.js';

const kind = (serial) => (serial.startsWith('SIM') ? 'simulated' : 'I2C adapter');
const shown = {};
let known = null; // serial -> slot, as the last list gave them

// The boards as the server finds them now (it enumerates afresh): boards plugged in
// or removed since the last look are named, and the chosen board stays chosen by its
// serial. Returns the words of what changed.
export async function refreshBoards({ quiet = false } = {}) {
  const r = await call('list', [], {}, { board: 0, quiet: true });
  const tbody = document.querySelector('#boards-table tbody');
  const select = document.getElementById('board');
  const logBoard = document.getElementById('log-board');
  if (!r.ok && r.status !== 404) {
    if (!quiet) status(`boards: ${r.body.message}`, true);
    return '';
  }
  const boards = r.ok ? r.body : [];
  const previous = known;
  const chosen = previous ? [...previous].find(([, slot]) => slot === state.board)?.[0] : undefined;
  known = new Map(boards.map((b) => [b.path.split('/').pop(), b.slot]));
  tbody.replaceChildren();
  select.replaceChildren();
  for (const o of [...logBoard.options].slice(1)) o.remove();
  const changes = [];
  if (previous) {
    for (const [serial, slot] of previous) if (!known.has(serial)) changes.push(`board ${serial} (slot ${slot}) was removed`);
    for (const [serial, slot] of known) if (!previous.has(serial)) changes.push(`board ${serial} was plugged in (slot ${slot})`);
  }
  if (chosen !== undefined && known.has(chosen)) state.board = known.get(chosen);
  else if (boards.length && !boards.some((b) => b.slot === state.board)) state.board = boards[0].slot;
  if (!boards.length) changes.push('no board is plugged in');
  for (const b of boards) {
    const serial = b.path.split('/').pop();
    const tr = document.createElement('tr');
    for (const v of [b.slot, b.path, serial, kind(serial)]) {
      const td = document.createElement('td');
      td.textContent = v;
      tr.append(td);
    }
    const td = document.createElement('td');
    const use = document.createElement('button');
    use.textContent = 'Use';
    use.addEventListener('click', () => { select.value = b.slot; state.board = b.slot; });
    td.append(use);
    tr.append(td);
    tbody.append(tr);
    select.append(new Option(`${b.slot}: ${serial}`, b.slot));
    logBoard.append(new Option(String(b.slot), b.slot));
  }
  select.value = state.board;
  const words = changes.join('; ');
  if (words && !quiet) status(words, !boards.length || changes.some((c) => c.includes('removed')));
  else if (!quiet && previous) status(`boards: no change (${boards.length} plugged in)`);
  return words;
}

function showSettings() {
  const b = shown[state.board] || {};
  const parts = Object.entries(b).map(([k, v]) => `${k} ${v}`);
  document.getElementById('settings-shown').textContent =
    parts.length ? `Sent to board ${state.board} from this page: ${parts.join(', ')}` : '';
}

export function initBoards() {
  document.getElementById('boards-refresh').addEventListener('click', () => refreshBoards());
  // A call that failed on the board itself: when the board has gone, say so in words.
  on('board-failure', async (failed) => {
    const board = state.board;
    const words = await refreshBoards({ quiet: true });
    if (words.includes('removed')) status(`${failed.words} on board ${board}: ${words}`, true);
  });
  document.getElementById('board-reset').addEventListener('click', async () => {
    const r = await call('reset', [], {}, { ask: 'Reset the board' });
    if (r.ok) status(`board ${state.board} reset`);
  });
  document.getElementById('board-clear').addEventListener('click', async () => {
    const r = await call('clear', [], {}, { ask: "Clear the board's buffer (pending bytes are discarded)" });
    if (r.ok) status(`board ${state.board}: discarded ${r.body.discarded} pending bytes`);
  });
  document.getElementById('board-irp').addEventListener('click', async () => {
    const r = await call('irp-status');
    if (r.ok) document.getElementById('board-irp-value').textContent = `IRP status ${r.body.irp_status}`;
  });
  for (const b of document.querySelectorAll('[data-setting]')) {
    b.addEventListener('click', async () => {
      const verb = b.dataset.setting;
      const args = verb === 'enum' ? [] : [document.getElementById(`set-${verb}`).value.trim()];
      const names = { delay: 'Delay', speed: 'Speed mode', polling: 'Polling' };
      const r = await call(verb, args, {}, { ask: verb === 'enum' ? 'Send Enumerate' : `Send ${names[verb]} ${args[0]}` });
      if (r.ok) {
        (shown[state.board] ||= {})[verb] = args[0] ?? 'sent';
        status(`board ${state.board}: ${verb} ${args.join(' ')} sent`);
        showSettings();
      }
    });
  }
  document.getElementById('board').addEventListener('change', showSettings);
}
