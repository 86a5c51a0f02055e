// A temporary folder short enough for Unix sockets, for a program that binds
// its own in $TMPDIR (Chromium's process-singleton socket): an address holds
// 108 bytes with the path, and a deep TMPDIR (a desktop's /tmp/user/1000,
// scripts/test's own) leaves too few, so Chromium stops at its start. Made
// under $TMPDIR when that is short, else under /tmp; remove() takes it with
// everything in it.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const SOCKET_ROOT_BYTES = 40;

export function socketTempFolder(tag = 's') {
  const root = tmpdir().length > SOCKET_ROOT_BYTES ? '/tmp' : tmpdir();
  const path = mkdtempSync(join(root, `velmora-${tag}-`));
  return { path, remove: () => rmSync(path, { recursive: true, force: true }) };
}
