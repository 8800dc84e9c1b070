// A website page's use of the package, as its README shows it: every export, typed as a site
// project checks it.
import * as library from "velmorra-daze";
import { helperOrigin, openDaze, statusTexts } from "velmorra-daze";
import type { DazeItem, DazeLink, DazeOptions, DazePlayer, DazeSnapshot, DazeStatus, DazeUpdate } from "velmorra-daze";

// Every value the package exports, no more and no fewer: a new export fails here until it is
// added, and so until this project uses it.
const exported: Record<keyof typeof library, true> = { helperOrigin: true, openDaze: true, statusTexts: true };

const origin: "http://127.0.0.1:43829" = helperOrigin;
const states: DazeStatus[] = ["blocked", "pending", "closed", "daze", "waiting", "certificate-error", "disconnected"];
const texts: string[] = states.map((status) => statusTexts[status]);

function itemLine(item: DazeItem): string {
  return `${item.id} in slot ${item.slot} (${item.count})`;
}

function playerLine(player: DazePlayer): string {
  const side: "ally" | "enemy" = player.team;
  return `${player.self ? "you" : side}: ${player.champion} ${player.position} ${player.items.map(itemLine).join(", ")}`;
}

function matchLines(snapshot: DazeSnapshot): string[] {
  return [`${snapshot.gameTime} s on map ${snapshot.map}, ${snapshot.gold} gold`, ...snapshot.players.map(playerLine)];
}

let link: DazeLink | null = null;

export function connect(show: (text: string) => void): DazeLink {
  link?.close();
  const options: DazeOptions = {
    onUpdate(update: DazeUpdate) {
      show(update.text);
      if (update.status === "daze") matchLines(update.snapshot).forEach(show);
    },
  };
  link = openDaze(options);
  const status: DazeStatus = link.status;
  show(statusTexts[status]);
  return link;
}

export const checked = { exported, origin, texts };
