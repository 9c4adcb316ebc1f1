// ISP: an image file sent as lines of 258 bytes, as 'usbbridge isp', with progress
// and verify.
import { call, hexN, JobProgress, parseNumber, readFile, status } from './api.js';

const $ = (id) => document.getElementById(id);

function base64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

async function send() {
  const f = await readFile($('isp-file'));
  if (!f) { status('isp: choose an image file first', true); return; }
  const options = { slave: $('isp-slave').value.trim(), verify: $('isp-verify').checked, erase: $('isp-erase').checked };
  if ($('isp-pad').value.trim()) options.pad = $('isp-pad').value.trim();
  const slave = parseNumber(options.slave);
  if (!(slave >= 0 && slave <= 0x7f)) { status('ISP: slave: give 0x00 .. 0x7f', true); return; }
  const lines = Math.ceil(f.bytes.length / 258);
  const question = `Send ${f.name} (${f.bytes.length} bytes)${options.erase ? ', erasing first,' : ''} to the ISP target at ${hexN(slave, 2)}`;
  $('isp-result').textContent = '';
  const p = new JobProgress('isp', $('isp-progress'), $('isp-percent'), $('isp-detail'), lines, 'lines');
  const r = await call('isp', [], options, { job: p.run(1, 1, 0), image: base64(f.bytes), name: f.name, ask: question });
  p.end(r.ok ? lines : p.done);
  if (r.ok) {
    $('isp-result').textContent = `sent ${r.body.lines} lines (${r.body.bytes} bytes${r.body.padding ? `, ${r.body.padding} padding` : ''})${r.body.verified ? ', verified' : ''}`;
  } else {
    $('isp-result').textContent = r.body.message;
  }
}

export function initIsp() {
  $('isp-send').addEventListener('click', () => send().catch((e) => status(e.message, true)));
}
