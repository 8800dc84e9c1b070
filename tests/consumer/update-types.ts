// The package's types hold a site to the protocol: each line marked @ts-expect-error must fail to
// compile, and the compile fails when one of them does not.
import { openDaze, statusTexts } from "velmorra-daze";
import type { DazeLink, DazeSnapshot, DazeUpdate } from "velmorra-daze";

declare const update: DazeUpdate;
declare const snapshot: DazeSnapshot;
declare const link: DazeLink;

// "daze" narrows to an update with a snapshot, every other status to one without.
if (update.status === "daze") {
  const held: DazeSnapshot = update.snapshot;
  void held;
} else {
  const none: undefined = update.snapshot;
  // @ts-expect-error outside "daze" there is no snapshot
  const held: DazeSnapshot = update.snapshot;
  void none, held;
}
// @ts-expect-error before the status is known the snapshot may be missing
const unnarrowed: DazeSnapshot = update.snapshot;

const daze: DazeUpdate = { status: "daze", text: statusTexts.daze, snapshot };
const waiting: DazeUpdate = { status: "waiting", text: statusTexts.waiting };
// @ts-expect-error a "daze" update needs its snapshot
const dazeWithout: DazeUpdate = { status: "daze", text: statusTexts.daze };
// @ts-expect-error a "waiting" update carries none
const waitingWith: DazeUpdate = { status: "waiting", text: statusTexts.waiting, snapshot };
// @ts-expect-error no such status
const unknown: DazeUpdate = { status: "connected", text: "" };

// The snapshot's closed values.
// @ts-expect-error a team is "ally" or "enemy"
const blue: DazeSnapshot["players"][number]["team"] = "blue";
// @ts-expect-error an item number is text
const itemId: DazeSnapshot["players"][number]["items"][number]["id"] = 3020;

// What the site may not do with the link and the texts.
// @ts-expect-error the link's status is read-only
link.status = "closed";
// @ts-expect-error the texts are read-only
statusTexts.daze = "";
// @ts-expect-error openDaze needs onUpdate
openDaze({});

export const checked = [daze, waiting, dazeWithout, waitingWith, unknown, blue, itemId, unnarrowed];
