// One dictation of a signed-in velmora scene (tests/e2e/lib/signed_in.mjs) started and stopped
// by the main page's command, as the tray does: the scripted microphone's sentence heard by the
// speech stand-in, then stopped, and done once its record is stored.

import { call } from '../../tests/e2e/lib/velmora.mjs';
import { until } from '../../tests/e2e/lib/signed_in.mjs';

export async function dictateOnce(scene) {
  const main = scene.main;
  const expectedLogin = (await call(main, 'get_login_state')).value;
  const before = (await call(main, 'list_history_page', { query: {}, expectedLogin })).value.items.length;
  await scene.speech.reset();
  if (!(await call(main, 'toggle_dictation', {})).ok) throw new Error('the dictation did not start');
  await until(async () => Object.values((await scene.speechState()).utterances).some((u) => u.samples >= 16000 * 1.8), 'the sentence heard', 30_000);
  await call(main, 'toggle_dictation', {});
  await until(async () => {
    const page = await call(main, 'list_history_page', { query: {}, expectedLogin });
    return page.ok && page.value.items.length > before;
  }, 'the stored dictation', 60_000);
}
