// Types of velmorra-daze.js, the website's side of pairing with the Velmorra Daze helper.

/** The helper's own origin. The pairing page runs here, so every genuine message comes from it. */
export declare const helperOrigin: "http://127.0.0.1:43829";

/**
 * The states a link can be in. "blocked", "pending" and "closed" are seen by the site alone;
 * "daze", "waiting", "certificate-error" and "disconnected" come from the helper's page.
 */
export type DazeStatus =
  | "blocked"
  | "pending"
  | "closed"
  | "daze"
  | "waiting"
  | "certificate-error"
  | "disconnected";

/** What the site should tell the player in each state, to be shown with `textContent`. */
export declare const statusTexts: Readonly<Record<DazeStatus, string>>;

/** One item a player holds. */
export interface DazeItem {
  /** The game's item number in decimal, e.g. "3020". */
  id: string;
  /** Inventory slot, 0 to 5. */
  slot: number;
  /** Stack size, 1 to 10. */
  count: number;
}

/** One player of the match. There are no player names. */
export interface DazePlayer {
  /** True for the player at this computer only; exactly one player has it. */
  self: boolean;
  /** Whether the player is on the side of the player at this computer, who is always "ally". */
  team: "ally" | "enemy";
  /** The game's champion name, often a raw key such as "game_character_displayname_Brand"; at most 120 code points. */
  champion: string;
  /** The game's position text, e.g. "TOP", or ""; at most 30 code points. */
  position: string;
  /** Up to six items, in the game's order. */
  items: DazeItem[];
}

/** The match as the helper passes it on. */
export interface DazeSnapshot {
  /** The game clock in seconds. */
  gameTime: number;
  /** The game's map number, e.g. 11. */
  map: number;
  /** The gold the player at this computer can spend, never below 0. */
  gold: number;
  /** 2 to 20 players, in the game's order. */
  players: DazePlayer[];
}

/** What `onUpdate` receives: the state, its text for the player, and with "daze" the snapshot. */
export type DazeUpdate =
  | { status: "daze"; text: string; snapshot: DazeSnapshot }
  | { status: Exclude<DazeStatus, "daze">; text: string; snapshot?: undefined };

export interface DazeOptions {
  /**
   * Called with "pending" (or "blocked") soon after `openDaze` returns, then with every checked
   * message of this link's pop-up, and with "closed" once the player closes it. Never called
   * after `close()`.
   */
  onUpdate(update: DazeUpdate): void;
}

/** One pairing pop-up and the messages it sends. */
export interface DazeLink {
  /** The latest state. */
  readonly status: DazeStatus;
  /** Closes the pop-up and stops listening; `onUpdate` is not called again. */
  close(): void;
}

/**
 * Opens the helper's pairing pop-up (560 by 700 CSS pixels) and follows it. Call it from the
 * handler of a click or a key press: browsers block pop-ups opened at any other time, and the
 * link then reports "blocked".
 */
export declare function openDaze(options: DazeOptions): DazeLink;
