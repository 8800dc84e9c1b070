// Checks CycloneDX 1.5 JSON files against the CycloneDX schema, strictly (no member the
// schema does not name), with the CycloneDX library's own validator:
//   node tests/package/sbom/validate.mjs FILE...
// Prints each file's errors and exits 1 if any file is not valid.
import { readFileSync } from "node:fs";
import { Spec, Validation } from "@cyclonedx/cyclonedx-library";

const validator = new Validation.JsonStrictValidator(Spec.Version.v1dot5);
let failed = false;
for (const file of process.argv.slice(2)) {
  const errors = await validator.validate(readFileSync(file, "utf8"));
  if (errors === null) {
    console.log(`${file}: valid CycloneDX ${validator.version}`);
  } else {
    failed = true;
    console.error(`${file}: not valid CycloneDX ${validator.version}:\n${JSON.stringify(errors, null, 2)}`);
  }
}
process.exit(failed ? 1 : 0);
