// The library's checks, one row each: every row starts from a genuine message of the pop-up and
// changes one thing. A refused row must never reach onUpdate; a passing row (a boundary value)
// must reach it whole. The rows of one member make one test, which names those that went wrong.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { isDeepStrictEqual } from 'node:util';
import { openDaze, statusTexts } from '../../clients/web/velmorra-daze.js';
import { genuineMessage } from './genuine.mjs';
import { installSite } from './stand-in.mjs';

async function delivered(change, status = 'daze') {
  const site = installSite();
  try {
    const updates = [];
    openDaze({ onUpdate: (update) => updates.push(update) });
    await new Promise((resolve) => setImmediate(resolve));
    const message = change(genuineMessage(site.nonce, status));
    site.post(message);
    return { message, updates: updates.slice(1) };
  } finally {
    site.remove();
  }
}

const sample = genuineMessage('0'.repeat(64));
const sampleWaiting = genuineMessage('0'.repeat(64), 'waiting');
const selfAt = sample.data.players.findIndex((player) => player.self);
const otherAt = sample.data.players.findIndex((player) => !player.self && player.items.length > 0);
const lastAt = sample.data.players.length - 1;
const dragon = '\u{1F409}'; // one code point, two UTF-16 units

// --- Changing one member ---

const locate = (message, path) => [path.slice(0, -1).reduce((node, key) => node[key], message), path.at(-1)];
const set = (path, value) => (message) => {
  if (path.length === 0) return value;
  const [parent, key] = locate(message, path);
  parent[key] = typeof value === 'function' ? value(parent[key]) : value;
  return message;
};
const drop = (path) => (message) => {
  const [parent, key] = locate(message, path);
  delete parent[key];
  return message;
};
const valueAt = (path, base) => path.reduce((node, key) => node[key], base === 'waiting' ? sampleWaiting : sample);
const named = (path) => path.reduce((name, key) => (typeof key === 'number' ? `${name}[${key}]` : name ? `${name}.${key}` : key), '') || 'the message';

function kindOf(value) {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'list';
  return typeof value === 'object' ? 'record' : typeof value;
}

// The same value as each other kind, as near to it as that kind allows: "1000" for 1000, 3020
// for "3020", a boxed primitive, an array-like record for a list.
function asOtherKinds(value) {
  const numeric = typeof value === 'string' && /^-?[0-9]+$/.test(value);
  const kinds = [
    ['string', 'as text', () => (typeof value === 'object' ? JSON.stringify(value) : String(value))],
    ['number', 'as a number', () => (numeric || typeof value === 'boolean' ? Number(value) : Array.isArray(value) ? value.length : 1)],
    ['bigint', 'as a bigint', () => (numeric || Number.isInteger(value) ? BigInt(value) : 1n)],
    ['boolean', 'as a boolean', () => true],
    ['null', 'null', () => null],
    ['undefined', 'undefined', () => undefined],
    ['record', Array.isArray(value) ? 'as an array-like record' : 'boxed', () => (Array.isArray(value) ? { ...value, length: value.length } : Object(value))],
    ['list', 'in a list', () => [value]],
  ];
  const rows = kinds.filter(([kind]) => kind !== kindOf(value)).map(([, label, make]) => [label, make()]);
  if (typeof value === 'number') rows.push(['NaN', NaN], ['Infinity', Infinity], ['-Infinity', -Infinity]);
  return rows;
}

// Each member of the message, the snapshot, a player and an item: beside its other kinds and its
// removal, the values just outside its range (refused) and its boundary values (passing).
const player = (at, member) => ['data', 'players', at, ...(member ? [member] : [])];
const item = (member) => [...player(otherAt, 'items'), 0, ...(member ? [member] : [])];
const others = sample.data.players.filter((entry) => !entry.self);
const playersOf = (count) => [sample.data.players[selfAt], ...Array.from({ length: count - 1 }, (_, i) => others[i % others.length])];
const someItem = { id: '3020', slot: 0, count: 1 };
const itemsOf = (count) => Array.from({ length: count }, (_, slot) => ({ ...someItem, slot: slot % 6 }));

const members = [
  { path: [] },
  { path: ['nonce'] },
  { path: ['type'], outside: [['another type', 'velmorra-other'], ['in capitals', 'VELMORRA-LIVE'], ['with a space after it', 'velmorra-live '], ['empty', '']] },
  { path: ['pollIntervalMs'], outside: [['0', 0], ['-0', -0], ['-1', -1], ['the largest negative', -Number.MIN_VALUE]],
    pass: [['the smallest positive', Number.MIN_VALUE], ['the largest finite', Number.MAX_VALUE]] },
  // Without data, so that only the status differs from a genuine message.
  { path: ['status'], base: 'waiting', outside: [['unknown', 'connected'], ['in capitals', 'DAZE'], ['empty', ''],
    ...['blocked', 'pending', 'closed'].map((status) => [`"${status}", which only the site may say`, status])] },
  { path: ['data'] },
  { path: ['data', 'gameTime'], pass: [['0', 0], ['the largest finite', Number.MAX_VALUE], ['the lowest finite', -Number.MAX_VALUE]] },
  { path: ['data', 'map'], outside: [['with a fraction', 11.5]] },
  { path: ['data', 'gold'], outside: [['-1', -1], ['the largest negative', -Number.MIN_VALUE]], pass: [['0', 0]] },
  { path: ['data', 'players'],
    outside: [['empty', []], ['of the player alone', playersOf(1)], ['of 21', playersOf(21)],
      ['with nobody marked self', (list) => list.map((entry) => ({ ...entry, self: false }))],
      ['with two marked self', (list) => list.map((entry, i) => (i === otherAt ? { ...entry, self: true } : entry))],
      ['with a hole', (list) => { const holed = [...list]; delete holed[otherAt]; return holed; }]],
    pass: [['of 2', playersOf(2)], ['of 20', playersOf(20)]] },
  { path: player(otherAt) },
  { path: player(selfAt, 'self') },
  { path: player(otherAt, 'self') },
  { path: player(otherAt, 'team'), outside: [['unknown', 'blue'], ['in capitals', 'ALLY'], ['empty', '']], pass: [['"enemy"', 'enemy']] },
  { path: player(otherAt, 'champion'), outside: [['of 121 characters', 'c'.repeat(121)], ['of 121 astral characters', dragon.repeat(121)]],
    pass: [['empty', ''], ['of 120 characters', 'c'.repeat(120)], ['of 120 astral characters', dragon.repeat(120)]] },
  { path: player(otherAt, 'position'), outside: [['of 31 characters', 'p'.repeat(31)], ['of 31 astral characters', dragon.repeat(31)]],
    pass: [['empty', ''], ['of 30 characters', 'p'.repeat(30)], ['of 30 astral characters', dragon.repeat(30)]] },
  { path: player(otherAt, 'items'), outside: [['of 7', itemsOf(7)], ['with a hole', (list) => { const holed = [...list]; delete holed[0]; return holed; }]],
    pass: [['empty', []], ['of 6', itemsOf(6)]] },
  { path: item() },
  { path: item('id'),
    outside: [['empty', ''], ['a sign alone', '-'], ['with a plus sign', '+3020'], ['with text after it', '3020x'], ['with text before it', 'x3020'],
      ['with a space inside', '30 20'], ['with a line feed after it', '3020\n'], ['with a fraction', '30.20'], ['in exponent form', '3e3'],
      ['in other digits', '\u0663\u0660\u0662\u0660']],
    pass: [['of one digit', '0'], ['negative', '-1']] },
  { path: item('slot'), outside: [['-1', -1], ['6', 6], ['with a fraction', 2.5]], pass: [['0', 0], ['5', 5]] },
  { path: item('count'), outside: [['0', 0], ['11', 11], ['with a fraction', 1.5]], pass: [['1', 1], ['10', 10]] },
];

// Every row: { group, name, change, base (the genuine message's status), passes }.
const rows = [];
const refuse = (group, name, change, base = 'daze') => rows.push({ group, name, change, base, passes: false });
const pass = (group, name, change, base = 'daze') => rows.push({ group, name, change, base, passes: true });

for (const { path, base = 'daze', outside = [], pass: boundaries = [] } of members) {
  const name = named(path);
  for (const [label, value] of asOtherKinds(valueAt(path, base))) refuse(name, label, set(path, value), base);
  if (path.length > 0 && typeof path.at(-1) === 'string') refuse(name, 'removed', drop(path), base);
  for (const [label, value] of outside) refuse(name, label, set(path, value), base);
  for (const [label, value] of boundaries) pass(name, label, set(path, value), base);
}
// The same checks hold for every player and every item, not the first alone.
refuse('other players and items', 'the player at this computer on the enemy side', set(player(selfAt, 'team'), 'enemy'));
refuse('other players and items', 'the last player with an unknown team', set(player(lastAt, 'team'), 'blue'));
refuse('other players and items', 'the last item of a player in slot 6',
  set([...player(otherAt, 'items'), sample.data.players[otherAt].items.length - 1, 'slot'], 6));

// --- The nonce, changed in any way ---

const swapHex = (c) => (c === '0' ? '1' : '0');
refuse('nonce', 'in capitals', set(['nonce'], (nonce) => nonce.toUpperCase()));
refuse('nonce', 'one character short', set(['nonce'], (nonce) => nonce.slice(0, -1)));
refuse('nonce', 'one character long', set(['nonce'], (nonce) => `${nonce}0`));
refuse('nonce', 'with a space after it', set(['nonce'], (nonce) => `${nonce} `));
refuse('nonce', 'another well-formed nonce', set(['nonce'], 'f'.repeat(64)));
for (let at = 0; at < 64; at += 1) {
  refuse('nonce', `character ${at} changed`, set(['nonce'], (nonce) => nonce.slice(0, at) + swapHex(nonce[at]) + nonce.slice(at + 1)));
}

// --- Statuses and their data ---

for (const status of ['waiting', 'certificate-error', 'disconnected']) {
  pass('status', `"${status}"`, (message) => message, status);
  refuse('status', `"${status}" with the snapshot`, (message) => ({ ...message, status }));
  refuse('status', `"${status}" with null data`, (message) => ({ ...message, status, data: null }));
}

// A test for each group; it names every row of the group that went wrong.
for (const group of new Set(rows.map((row) => row.group))) {
  const own = rows.filter((row) => row.group === group);
  const counts = [`${own.filter((row) => !row.passes).length} refused`, `${own.filter((row) => row.passes).length} passing`];
  test(`${group}: ${counts.join(', ')}`, async () => {
    const wrong = [];
    for (const { name, change, base, passes } of own) {
      const { message, updates } = await delivered(change, base);
      const expected = !passes ? []
        : message.status === 'daze' ? [{ status: 'daze', text: statusTexts.daze, snapshot: message.data }]
        : [{ status: message.status, text: statusTexts[message.status] }];
      if (!isDeepStrictEqual(updates, expected)) wrong.push(`${passes ? 'refused' : 'passed'}: ${group} ${name}`);
    }
    assert.deepEqual(wrong, []);
  });
}

test('the genuine message passes, and the update holds only the members the checks read', async () => {
  const extra = (record) => ({ ...record, name: 'a player name' });
  const { message, updates } = await delivered((genuine) => ({
    ...extra(genuine),
    data: extra({ ...genuine.data, players: genuine.data.players.map((entry) => extra({ ...entry, items: entry.items.map(extra) })) }),
  }));
  assert.deepEqual(updates, [{ status: 'daze', text: statusTexts.daze, snapshot: genuineMessage(message.nonce).data }]);
});
