// ISP: an image file sent as lines of 258 bytes, as 'usbbridge isp', with progress
// and verify.
import { call, newJob, parseNumber, progressFor, readFile, status } from './api.js';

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
  if (Number.isNaN(parseNumber(options.slave))) { status('isp: slave: give 0x00 .. 0x7f', true); return; }
  const job = newJob('isp');
  progressFor(job, $('isp-progress'), $('isp-percent'));
  $('isp-result').textContent = '';
  const r = await call('isp', [], options, { job, image: base64(f.bytes), name: f.name });
  if (r.ok) {
    $('isp-progress').value = 100;
    $('isp-percent').textContent = '100 %';
    $('isp-result').textContent = `sent ${r.body.lines} lines (${r.body.bytes} bytes${r.body.padding ? `, ${r.body.padding} padding` : ''})${r.body.verified ? ', verified' : ''}`;
  } else {
    $('isp-result').textContent = r.body.message;
  }
}

export function initIsp() {
  $('isp-send').addEventListener('click', () => send().catch((e) => status(e.message, true)));
}
