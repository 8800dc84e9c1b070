// What the genuine pop-up sends: the hand-checked snapshot of the sample match (the one the
// browser suite sees the real helper and pairing page deliver), wrapped as the page wraps each
// poll's reply, its members in the page's order.
import fs from 'node:fs';

const snapshot = JSON.parse(fs.readFileSync(new URL('../fixtures/allgamedata-sample.snapshot.json', import.meta.url), 'utf8'));

export function genuineMessage(nonce, status = 'daze') {
  const message = { type: 'velmorra-live', nonce, pollIntervalMs: 1000 };
  if (status === 'daze') message.data = structuredClone(snapshot);
  message.status = status;
  return message;
}
