// The program's file dialogs, real windows on velmora's display: the path typed into its
// name field and taken with Return.

import { spawnSync } from 'node:child_process';

import { until } from './login_standins.mjs';

function x(display, args) {
  const run = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return run.status === 0 ? run.stdout.trim() : null;
}

// A press that opens a modal dialog is reported done only once the dialog has gone: it waits
// longer than the answer's own waits for the dialog and its focus (30 + 15 s), so that a dialog
// that never came is reported as such rather than as a press that timed out.
export const PRESS_WITH_DIALOG_MS = 60_000;

// A press that opens a modal file dialog and the dialog's answer: the press may only be reported
// done once the dialog has gone (seen under load), so neither waits for the other.
export async function bothAtOnce(press, answer) {
  await Promise.all([press, answer]);
}

export async function answerFileDialog(display, title, path) {
  const dialog = await until(() => x(display, ['search', '--onlyvisible', '--name', `^${title}$`])?.split('\n')[0], `the "${title}" dialog`, 30_000).catch(
    (error) => {
      const tree = spawnSync('xwininfo', ['-root', '-tree'], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).stdout;
      throw new Error(`${error.message}\n${tree.split('\n').filter((line) => line.includes('"')).slice(0, 40).join('\n')}`);
    },
  );
  await until(() => x(display, ['getwindowfocus']) === dialog, `the "${title}" dialog to take the focus`, 15_000);
  x(display, ['key', '--clearmodifiers', 'ctrl+a']);
  x(display, ['type', '--delay', '20', path]);
  x(display, ['key', 'Return']);
}
