// Bus: the 0x08-0x77 scan drawn as i2cdetect draws it, with the catalogue's guesses.
import { call, hex2, hexN, state, status } from './api.js';

function guessOf(a) {
  const g = state.guesses.find((x) => a >= x.first && a <= x.last);
  return g ? g.guess : 'device';
}

export function initBus(showTab) {
  document.getElementById('scan').addEventListener('click', async () => {
    const r = await call('scan');
    if (!r.ok) return;
    const found = new Set(r.body.found);
    const failed = new Set(r.body.failed.map((f) => f.slave));
    const grid = document.getElementById('grid');
    grid.replaceChildren('     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n');
    for (let row = 0; row < 0x80; row += 16) {
      grid.append(`${hex2(row)}:`);
      for (let a = row; a < row + 16; a++) {
        grid.append(' ');
        if (a < r.body.first || a > r.body.last) {
          grid.append('  ');
        } else if (found.has(a)) {
          const b = document.createElement('button');
          b.textContent = hex2(a);
          b.dataset.addr = a;
          b.title = `${hexN(a, 2)}: ${guessOf(a)}`;
          b.addEventListener('click', () => {
            const eeprom = guessOf(a).startsWith('EEPROM');
            document.getElementById(eeprom ? 'ee-slave' : 'reg-slave').value = hexN(a, 2);
            document.getElementById('isp-slave').value = guessOf(a).startsWith('ISP') ? hexN(a, 2) : document.getElementById('isp-slave').value;
            showTab(eeprom ? 'eeprom' : guessOf(a).startsWith('ISP') ? 'isp' : 'registers');
          });
          grid.append(b);
        } else {
          grid.append(failed.has(a) ? '??' : '--');
        }
      }
      grid.append('\n');
    }
    const list = document.getElementById('guesses');
    list.replaceChildren();
    for (const a of found) {
      const li = document.createElement('li');
      li.textContent = `${hexN(a, 2)}: ${guessOf(a)}`;
      list.append(li);
    }
    status(`board ${state.board}: ${found.size} devices answered`);
  });
}
