// The website's side of pairing with the Velmorra Daze helper: open its pairing pop-up, accept
// only that pop-up's messages, and tell the site what to show the player. No dependencies, no
// build step: import it as it is.

/**
 * The helper's own origin. The pairing page runs here, so every genuine message comes from it.
 * It is fixed when the helper is built.
 * @type {typeof import("./velmorra-daze").helperOrigin}
 */
export const helperOrigin = "http://127.0.0.1:43829";

/**
 * What the site should tell the player in each state, to be shown with `textContent`.
 * "blocked", "pending" and "closed" are seen only by the site; the others come from the helper.
 * @type {typeof import("./velmorra-daze").statusTexts}
 */
export const statusTexts = Object.freeze(/** @satisfies {Record<import("./velmorra-daze").DazeStatus, string>} */ ({
  blocked: "Your browser blocked the Velmorra Daze window. Allow pop-ups for this site, then connect again.",
  pending: "Allow sharing in the Velmorra Daze window. If that window shows an error page instead, start Velmorra Daze on this computer, then connect again.",
  closed: "The Velmorra Daze window was closed, so updates have stopped. Connect again to resume.",
  daze: "Connected. Teams and items refresh approximately every second.",
  waiting: "Waiting for an active match. This is normal in the lobby or after a game.",
  "certificate-error": "Velmorra Daze could not verify the League certificate. Download a current helper; do not disable certificate verification.",
  disconnected: "Sharing has stopped, or Velmorra Daze cannot be reached. Share again in its window, or restart the helper and connect again.",
}));

const messageType = "velmorra-live";
// "daze" is not here: it is the one status that carries a snapshot and is checked on its own.
const bareStatuses = new Set(["waiting", "certificate-error", "disconnected"]);
// A closed pop-up sends no event to its opener, so the link looks.
const closedCheckMs = 500;
// Room for the pairing page with any of its status lines, even in a wide font such as DejaVu Sans
// (at most 687 px tall, idle 633). A smaller screen gets the window shrunk by the browser: one of
// 1366x768 still shows the idle page whole.
const popupFeatures = "popup,width=560,height=700";

/**
 * Opens the helper's pairing pop-up (560 by 700 CSS pixels) and follows it. Call it from the
 * handler of a click or a key press: browsers block pop-ups opened at any other time, and the
 * link then reports "blocked".
 *
 * `onUpdate` is called first with "pending" (or "blocked"), then with every message of this
 * pop-up that passes the checks, and with "closed" once the player closes the pop-up. It is
 * never called during `openDaze` itself, nor after `close()`.
 *
 * @type {typeof import("./velmorra-daze").openDaze}
 */
export function openDaze(options) {
  const onUpdate = options?.onUpdate;
  if (typeof onUpdate !== "function") throw new TypeError("openDaze needs an onUpdate function");
  // A fresh nonce per pop-up: messages of any earlier pairing window stop being accepted.
  const nonce = freshNonce();
  const address = `${helperOrigin}/connect?origin=${encodeURIComponent(window.location.origin)}&nonce=${nonce}`;
  // No "noopener": the pairing page sends to its opener, so it needs one. A window of its own
  // ("_blank") keeps two links from sharing one pop-up.
  const popup = window.open(address, "_blank", popupFeatures);

  /** @type {import("./velmorra-daze").DazeStatus} */
  let status = popup ? "pending" : "blocked";
  // Stryker disable next-line ConditionalExpression: without a pop-up no listener is added and close() returns before reading it
  let listening = popup !== null;
  let closedByCaller = false;
  let closedCheck = 0;

  /** @param {import("./velmorra-daze").DazeUpdate} update */
  function report(update) {
    status = update.status;
    onUpdate(update);
  }

  function stopListening() {
    // Stryker disable next-line BooleanLiteral: the listener goes on the next line, so nothing reads the flag after it
    listening = false;
    window.removeEventListener("message", receive);
    clearInterval(closedCheck);
  }

  /** @param {MessageEvent} event */
  function receive(event) {
    // Any window can post to this one; only the pop-up this link opened, while it shows the
    // helper's page, speaks for the helper.
    if (!listening || event.origin !== helperOrigin || event.source !== popup) return;
    const update = checkedMessage(event.data, nonce);
    if (update !== null) report(update);
  }

  if (popup) {
    window.addEventListener("message", receive);
    closedCheck = setInterval(() => {
      if (!popup.closed) return;
      stopListening();
      report({ status: "closed", text: statusTexts.closed });
    }, closedCheckMs);
  }
  // Later, so that the caller holds the link before its callback first runs.
  const first = status;
  queueMicrotask(() => {
    if (!closedByCaller && status === first) report({ status: first, text: statusTexts[first] });
  });

  return Object.freeze({
    get status() {
      return status;
    },
    close() {
      const wasListening = listening;
      closedByCaller = true;
      stopListening();
      if (!popup) return;
      // Stryker disable next-line ConditionalExpression: a link with a pop-up stops listening only on its way to "closed"
      if (wasListening) status = "closed";
      popup.close();
    },
  });
}

function freshNonce() {
  const bytes = crypto.getRandomValues(new Uint8Array(32));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// Everything below turns a received message into an update or refuses it. The update is built
// from the checked members only, so the site never sees anything the checks did not look at.

/**
 * @param {unknown} message
 * @param {string} nonce
 * @returns {import("./velmorra-daze").DazeUpdate | null}
 */
function checkedMessage(message, nonce) {
  if (!isRecord(message) || message.type !== messageType || message.nonce !== nonce) return null;
  if (!isFiniteNumber(message.pollIntervalMs) || message.pollIntervalMs <= 0) return null;
  const status = message.status;
  if (status === "daze") {
    const snapshot = checkedSnapshot(message.data);
    return snapshot && { status, text: statusTexts.daze, snapshot };
  }
  // Stryker disable next-line ConditionalExpression: the set holds strings only; the typeof test is for the type checker
  if (typeof status !== "string" || !bareStatuses.has(status) || Object.hasOwn(message, "data")) return null;
  const bare = /** @type {"waiting" | "certificate-error" | "disconnected"} */ (status);
  return { status: bare, text: statusTexts[bare] };
}

/**
 * @param {unknown} data
 * @returns {import("./velmorra-daze").DazeSnapshot | null}
 */
function checkedSnapshot(data) {
  if (!isRecord(data) || !isFiniteNumber(data.gameTime) || !Number.isInteger(data.map)) return null;
  if (!isFiniteNumber(data.gold) || data.gold < 0) return null;
  if (!Array.isArray(data.players) || data.players.length < 2 || data.players.length > 20) return null;
  const players = [];
  for (const entry of data.players) {
    const player = checkedPlayer(entry);
    if (player === null) return null;
    players.push(player);
  }
  if (players.filter((player) => player.self).length !== 1) return null;
  return { gameTime: data.gameTime, map: /** @type {number} */ (data.map), gold: data.gold, players };
}

/**
 * @param {unknown} entry
 * @returns {import("./velmorra-daze").DazePlayer | null}
 */
function checkedPlayer(entry) {
  if (!isRecord(entry) || typeof entry.self !== "boolean") return null;
  if (entry.team !== "ally" && entry.team !== "enemy") return null;
  // "ally" is the side of the player at this computer, so that player is never an enemy.
  if (entry.self && entry.team !== "ally") return null;
  if (!isText(entry.champion, 120) || !isText(entry.position, 30)) return null;
  if (!Array.isArray(entry.items) || entry.items.length > 6) return null;
  const items = [];
  for (const candidate of entry.items) {
    const item = checkedItem(candidate);
    if (item === null) return null;
    items.push(item);
  }
  return { self: entry.self, team: entry.team, champion: entry.champion, position: entry.position, items };
}

/**
 * @param {unknown} entry
 * @returns {import("./velmorra-daze").DazeItem | null}
 */
function checkedItem(entry) {
  if (!isRecord(entry) || typeof entry.id !== "string" || !/^-?[0-9]+$/.test(entry.id)) return null;
  if (!isIntegerIn(entry.slot, 0, 5) || !isIntegerIn(entry.count, 1, 10)) return null;
  return { id: entry.id, slot: entry.slot, count: entry.count };
}

/**
 * @param {unknown} value
 * @returns {value is Record<string, unknown>}
 */
function isRecord(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * @param {unknown} value
 * @returns {value is number}
 */
function isFiniteNumber(value) {
  // Stryker disable next-line ConditionalExpression: Number.isFinite is false for anything but a number already
  return typeof value === "number" && Number.isFinite(value);
}

/**
 * @param {unknown} value
 * @param {number} low
 * @param {number} high
 * @returns {value is number}
 */
function isIntegerIn(value, low, high) {
  return Number.isInteger(value) && /** @type {number} */ (value) >= low && /** @type {number} */ (value) <= high;
}

// The helper cuts texts by code points, not by UTF-16 units.
/**
 * @param {unknown} value
 * @param {number} longest
 * @returns {value is string}
 */
function isText(value, longest) {
  return typeof value === "string" && [...value].length <= longest;
}
