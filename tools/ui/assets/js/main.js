// The page: tabs, the board chooser, the Stop button, and the panels.
import { call, connectEvents, get, state, status, stop } from './api.js';
import { initBoards, refreshBoards } from './boards.js';
import { initBus } from './bus.js';
import { initEeprom } from './eeprom.js';
import { initRegisters } from './registers.js';
import { initIsp } from './isp.js';
import { initLog } from './log.js';
import { initBusView } from './busview.js';

function showTab(name, focus = false) {
  for (const b of document.querySelectorAll('#tabs button')) {
    const on = b.dataset.tab === name;
    b.classList.toggle('active', on);
    b.setAttribute('aria-selected', String(on));
    b.tabIndex = on ? 0 : -1;
    if (on && focus) b.focus();
  }
  for (const s of document.querySelectorAll('.tab')) s.classList.toggle('active', s.id === `tab-${name}`);
  location.hash = name;
}

async function start() {
  const tabs = [...document.querySelectorAll('#tabs button')];
  for (const b of tabs) b.addEventListener('click', () => showTab(b.dataset.tab));
  // The tab list's keys: arrows move between the tabs, Home and End to the ends.
  document.getElementById('tabs').addEventListener('keydown', (e) => {
    const at = tabs.findIndex((b) => b.getAttribute('aria-selected') === 'true');
    const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: tabs.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    showTab(tabs[(to + tabs.length) % tabs.length].dataset.tab, true);
  });
  const stopButton = document.getElementById('stop');
  stopButton.addEventListener('click', async () => {
    const r = await stop();
    status(r.stopped ? 'Stop sent: what this page started ends'
      : r.others_run ? "Stop: the job that runs is another client's, and goes on" : 'Stop: nothing of this page runs');
  });
  // Escape is Stop's key while something runs.
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !stopButton.disabled) stopButton.click();
  });
  const info = await get('info');
  state.readOnly = info.read_only;
  const parts = await get('parts');
  state.parts = parts.parts;
  state.guesses = parts.guesses;
  document.title = `usbbridge ${info.version}${info.read_only ? ' (read-only)' : ''}`;
  if (info.read_only) status('read-only: writes, ISP and settings are refused');
  const select = document.getElementById('board');
  select.addEventListener('change', () => { state.board = Number(select.value); });
  connectEvents();
  initBoards();
  initBus((tab) => showTab(tab));
  initEeprom();
  initRegisters();
  initIsp();
  initLog();
  initBusView();
  if (state.readOnly) {
    // The server refuses these; the page says so before they are tried.
    for (const el of document.querySelectorAll('#ee-write, #ee-program, #reg-set, #isp-send, #board-reset, #board-clear, [data-setting]')) {
      el.disabled = true;
      el.title = 'read-only server';
    }
  }
  showTab(location.hash.slice(1) || 'boards');
  window.usbbridgeReady = true;
  // Not waited for: behind another page's long job the list comes when it ends.
  refreshBoards();
}

start().catch((e) => status(String(e), true));
export { call };
