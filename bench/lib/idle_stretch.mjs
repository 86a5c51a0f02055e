// An idle stretch of a running velmora scene (tests/e2e/lib/signed_in.mjs): the DevTools client
// detached (it is told of every page's events and wakes them), a moment to settle, the process
// tree sampled at both ends, the client attached again. Answers process_tree's comparison and
// writes where the cost went to stderr.

import { breakdown, compare, descendantsOf, sample } from './process_tree.mjs';
import { connectPages } from '../../tests/e2e/lib/velmora.mjs';
import { mainPage } from '../../tests/e2e/lib/signed_in.mjs';

export const IDLE_SECONDS = Number(process.env.VELMORA_BENCH_IDLE_SECONDS ?? 60);
// What a start or a dictation leaves running for a moment (the start's service requests, the
// history's write) is not idle.
const SETTLE_MS = 5_000;

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function idleStretch(scene, label) {
  return withClientDetached(scene, () => measuredStretch(scene.app.child.pid, label));
}

// Runs `work` with the DevTools client detached, after the settling moment; attaches again after.
export async function withClientDetached(scene, work) {
  await scene.app.browser.close().catch(() => {});
  await pause(SETTLE_MS);
  const result = await work();
  const { browser, page } = await connectPages(scene.app.port);
  // The scene's own stop closes the first client only: closeClient closes this one.
  scene.app.browser = browser;
  scene.app.page = page;
  scene.main = await mainPage(scene.app);
  return result;
}

// The same stretch in a program no client has watched since its spawn (startVelmora's
// beforeAttach): what a user's start leaves running, without the tests' client, which a signed-in
// scene has attached through its start and sign-in.
export async function unwatchedStretch(pid, label) {
  await pause(SETTLE_MS);
  return measuredStretch(pid, label);
}

async function measuredStretch(pid, label) {
  const before = sample(descendantsOf(pid));
  await pause(IDLE_SECONDS * 1000);
  const result = compare(before, sample(descendantsOf(pid)));
  console.error(breakdown(label, result));
  return result;
}

export const closeClient = (scene) => scene.app?.browser.close().catch(() => {});
