// Bundles the site page into one file with esbuild, and a page that imports the package without
// using it, once honouring the package's "sideEffects": false and once ignoring it: honoured, not
// a byte of the library may remain; ignored, its code stays, so the flag is what dropped it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as esbuild from 'esbuild';
import { statusTexts } from 'velmorra-daze';

const out = path.resolve(process.argv[2] ?? '../../build/consumer');
// Text that only the library's own code holds; a bundler must keep it unless told the module has
// no side effects, as it cannot tell that Object.freeze has none.
const libraryMark = statusTexts.blocked;

async function bundle(entry, outfile, options = {}) {
  const result = await esbuild.build({
    entryPoints: [entry], outfile, bundle: true, format: 'esm', platform: 'browser', target: 'es2022',
    metafile: true, logLevel: 'silent', write: true, ...options,
  });
  const [output] = Object.values(result.metafile.outputs);
  return { inputs: Object.keys(output.inputs), text: fs.readFileSync(outfile, 'utf8') };
}

const site = await bundle('site.ts', path.join(out, 'site.js'));
assert.ok(site.inputs.some((input) => input.endsWith('node_modules/velmorra-daze/velmorra-daze.js')), `the bundle holds ${site.inputs}`);
assert.ok(site.text.includes(libraryMark) && site.text.includes('velmorra-live'));
assert.doesNotMatch(site.text, /^\s*(import|export)\s.*\sfrom\s/m, 'the bundle is one file');

const unused = await bundle('unused.mjs', path.join(out, 'unused.js'));
assert.deepEqual(unused.inputs.filter((input) => input.includes('velmorra-daze')), []);
assert.ok(!unused.text.includes(libraryMark));

const flagIgnored = await bundle('unused.mjs', path.join(out, 'unused-flag-ignored.js'), { ignoreAnnotations: true });
assert.ok(flagIgnored.text.includes(libraryMark), 'without the flag the library stays in the bundle');

console.log(`esbuild ${esbuild.version}: the site bundles into one file of ${site.text.length} bytes; an unused import of the package bundles to ${unused.text.length} bytes (${flagIgnored.text.length} with "sideEffects" ignored)`);
