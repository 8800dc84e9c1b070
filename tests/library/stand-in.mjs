// A stand-in for the site's window, as much of it as the library touches: window.open with its
// pop-up, message events with origin, source and data, crypto.getRandomValues, location.origin,
// and intervals on a clock that only the test moves. queueMicrotask is Node's own.
export const siteOrigin = 'https://velmorra.gg';
// Where the helper serves its pairing page: the origin of the pop-up's genuine messages.
export const pageOrigin = 'http://127.0.0.1:43829';

// Installs the stand-in as the globals the library reads; `remove` puts Node's back. With
// `blocked`, window.open refuses every pop-up, as a browser does outside a click.
export function installSite({ blocked = false, origin = siteOrigin } = {}) {
  const saved = {
    window: Object.getOwnPropertyDescriptor(globalThis, 'window'),
    crypto: Object.getOwnPropertyDescriptor(globalThis, 'crypto'),
    setInterval: Object.getOwnPropertyDescriptor(globalThis, 'setInterval'),
    clearInterval: Object.getOwnPropertyDescriptor(globalThis, 'clearInterval'),
  };
  const clock = standInClock();
  const listeners = [];
  const opened = [];
  let draws = 0;

  const window = {
    location: { origin },
    open(address, target, features) {
      const popup = blocked ? null : standInPopup();
      opened.push({ address, target, features, popup });
      return popup;
    },
    addEventListener(type, listener) {
      if (!listeners.some((l) => l.type === type && l.listener === listener)) listeners.push({ type, listener });
    },
    removeEventListener(type, listener) {
      const at = listeners.findIndex((l) => l.type === type && l.listener === listener);
      if (at >= 0) listeners.splice(at, 1)[0].removed = true;
    },
  };
  // Every byte differs from one draw to the next, and some are below 16, so a lost leading zero
  // shows in the nonce's length.
  const crypto = {
    getRandomValues(array) {
      draws += 1;
      for (let i = 0; i < array.length; i += 1) array[i] = (draws * 7 + i * 29) % 256;
      return array;
    },
  };

  const define = (name, value) => Object.defineProperty(globalThis, name, { value, configurable: true, writable: true });
  define('window', window);
  define('crypto', crypto);
  define('setInterval', clock.setInterval);
  define('clearInterval', clock.clearInterval);

  return {
    opened,
    get popup() {
      return opened.at(-1)?.popup ?? null;
    },
    // The nonce the last link sent to the helper's /connect.
    get nonce() {
      return new URL(opened.at(-1).address).searchParams.get('nonce');
    },
    // Delivers a message event as a browser does: a structured clone of the data, to each message
    // listener present when it is dispatched, skipping one removed during the dispatch. By
    // default it comes from the last pop-up, at the helper's origin.
    post(data, { origin = pageOrigin, source = opened.at(-1)?.popup ?? null } = {}) {
      const event = { type: 'message', origin, source, data: structuredClone(data) };
      for (const entry of listeners.filter((l) => l.type === 'message')) {
        if (!entry.removed) entry.listener.call(window, event);
      }
    },
    listenerCount: () => listeners.length,
    advance: clock.advance,
    activeTimers: clock.activeTimers,
    remove() {
      for (const [name, descriptor] of Object.entries(saved)) {
        if (descriptor) Object.defineProperty(globalThis, name, descriptor);
        else delete globalThis[name];
      }
    },
  };
}

function standInPopup() {
  return {
    closed: false,
    closeCalls: 0,
    close() {
      this.closeCalls += 1;
      this.closed = true;
    },
  };
}

// Intervals fire only when the test moves the clock, each at its own times, in time order.
function standInClock() {
  let now = 0;
  let lastId = 0;
  const intervals = new Map();
  return {
    setInterval(callback, ms) {
      lastId += 1;
      intervals.set(lastId, { callback, ms, due: now + ms });
      return lastId;
    },
    clearInterval(id) {
      intervals.delete(id);
    },
    advance(ms) {
      const until = now + ms;
      for (;;) {
        const next = [...intervals.entries()].sort(([, a], [, b]) => a.due - b.due)[0];
        if (!next || next[1].due > until) break;
        const [, interval] = next;
        now = interval.due;
        interval.due += interval.ms;
        interval.callback();
      }
      now = until;
    },
    activeTimers: () => intervals.size,
  };
}
