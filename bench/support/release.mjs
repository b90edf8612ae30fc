// The browser benches run the Release build unless ORVEL_READER_EXE names another program;
// imported before the e2e helpers, which read it when they load.
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const release = fileURLToPath(new URL('../../build-rel/orvel-reader', import.meta.url));
if (!process.env.ORVEL_READER_EXE) {
  if (!existsSync(release)) throw new Error(`no Release build at ${release}; set ORVEL_READER_EXE`);
  process.env.ORVEL_READER_EXE = release;
}
