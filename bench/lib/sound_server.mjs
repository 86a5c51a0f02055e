// A PulseAudio server of the run's own with one null sink, so that the web engine's audio output
// opens a real stream as it does on a desktop (without a server it plays into nothing and costs
// nothing). Local only: a Unix socket in a temporary folder. Answers { env, stop, freeze, thaw }
// or, when pulseaudio is not installed, { missing }. freeze() stops the server's process, as a
// sound server that hangs: it still takes connections, and answers none of them.

import { spawn, spawnSync } from 'node:child_process';
import { join } from 'node:path';

import { socketTempFolder } from '../../tests/support/socket_temp_folder.mjs';

export async function startSoundServer() {
  if (spawnSync('pulseaudio', ['--version']).error) return { missing: 'pulseaudio is not installed' };
  // The server's socket is in it: a deep TMPDIR would cut the socket's path short.
  const { path: folder, remove } = socketTempFolder('pulse');
  const socket = join(folder, 'native');
  const env = { PULSE_SERVER: `unix:${socket}` };
  const child = spawn(
    'pulseaudio',
    ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=true', '--log-target=stderr',
      '-L', `module-native-protocol-unix socket=${socket} auth-anonymous=1`, '-L', 'module-null-sink sink_name=idle'],
    { env: { ...process.env, HOME: folder, PULSE_RUNTIME_PATH: join(folder, 'run'), PULSE_STATE_PATH: join(folder, 'state') }, stdio: 'ignore' },
  );
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const freeze = () => child.kill('SIGSTOP');
  const thaw = () => child.kill('SIGCONT');
  const stop = async () => {
    // A stopped process would hold the signal until it goes on.
    thaw();
    child.kill('SIGTERM');
    await exited;
    remove();
  };
  const deadline = Date.now() + 10_000;
  while (spawnSync('pactl', ['info'], { env: { ...process.env, ...env } }).status !== 0) {
    if (child.exitCode !== null || Date.now() > deadline) {
      await stop();
      throw new Error('the PulseAudio server did not start');
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return { env, stop, freeze, thaw };
}
