// Intel HEX: records of 16 data bytes, extended linear addresses past 64 KiB.
const h2 = (n) => n.toString(16).toUpperCase().padStart(2, '0');

function record(type, address, data) {
  const bytes = [data.length, (address >> 8) & 0xff, address & 0xff, type, ...data];
  const sum = (-bytes.reduce((a, b) => a + b, 0)) & 0xff;
  return `:${bytes.map(h2).join('')}${h2(sum)}\r\n`;
}

export function toIntelHex(bytes) {
  let text = '';
  let upper = 0;
  for (let at = 0; at < bytes.length; at += 16) {
    if (at >> 16 !== upper) {
      upper = at >> 16;
      text += record(4, 0, [(upper >> 8) & 0xff, upper & 0xff]);
    }
    text += record(0, at & 0xffff, [...bytes.subarray(at, Math.min(at + 16, bytes.length))]);
  }
  return text + record(1, 0, []);
}

// {data: Map address -> byte} or throws an Error naming the line.
export function parseIntelHex(text) {
  const data = new Map();
  let base = 0;
  const lines = text.split(/\r?\n/);
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i].trim();
    if (!line) continue;
    if (!/^:([0-9a-fA-F]{2})+$/.test(line)) throw new Error(`line ${i + 1}: not an Intel HEX record`);
    const b = line.slice(1).match(/../g).map((x) => parseInt(x, 16));
    if (b.length < 5 || b.length !== b[0] + 5) throw new Error(`line ${i + 1}: wrong length`);
    if (b.reduce((a, x) => a + x, 0) & 0xff) throw new Error(`line ${i + 1}: bad checksum`);
    const address = (b[1] << 8) | b[2];
    const type = b[3];
    const payload = b.slice(4, 4 + b[0]);
    if (type === 0) payload.forEach((x, k) => data.set(base + address + k, x));
    else if (type === 1) break;
    else if (type === 2) base = ((payload[0] << 8) | payload[1]) << 4;
    else if (type === 4) base = ((payload[0] << 8) | payload[1]) << 16;
  }
  return data;
}
