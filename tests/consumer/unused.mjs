// A page that imports the package and uses none of it. With "sideEffects": false a bundler may
// drop the whole module; without it, it must keep the module's top-level code.
import { openDaze } from "velmorra-daze";
