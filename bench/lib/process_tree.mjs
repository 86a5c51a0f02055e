// What a process tree costs while it runs: CPU time from /proc/<pid>/stat and wake-ups (voluntary
// and involuntary context switches) summed over every thread of /proc/<pid>/task, for a program
// and everything it started. A sample is taken at both ends of a stretch and the two compared;
// a thread that ended in between takes its switches with it (the process's CPU time keeps them).

import { readdirSync, readFileSync } from 'node:fs';

// Linux reports CPU time in clock ticks of 1/100 s on every architecture Debian ships.
const TICKS_PER_SECOND = 100;

function read(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
}

// The fields after the command name, which may itself hold spaces and parentheses.
function statFields(pid) {
  const stat = read(`/proc/${pid}/stat`);
  if (stat === null) return null;
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}

function switches(status) {
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? 0);
  return field('voluntary_ctxt_switches') + field('nonvoluntary_ctxt_switches');
}

const argumentsOf = (pid) => (read(`/proc/${pid}/cmdline`) ?? '').split('\0');

// A short name for a process of the tree: the web engine's helpers by their role, a Wine
// program by its file name. What a zygote forks keeps the zygote's command line: a renderer
// when the sandboxed zygote forked it, the GPU or a utility process when the other one did.
export function roleOf(pid, comm = (read(`/proc/${pid}/comm`) ?? '?').trim()) {
  const args = argumentsOf(pid);
  const exe = args.map((arg) => /([^\\/]+\.exe)$/i.exec(arg)?.[1]).find(Boolean);
  if (exe) return exe.toLowerCase();
  const type = args.find((arg) => arg.startsWith('--type='))?.slice(7);
  if (!type) return comm;
  if (type === 'zygote') {
    const parent = argumentsOf(statFields(pid)?.[1] ?? 0);
    if (parent.includes('--type=zygote')) return parent.includes('--no-zygote-sandbox') ? 'zygote-child' : 'renderer';
  }
  const sub = args.find((arg) => arg.startsWith('--utility-sub-type='))?.slice(19);
  return sub ? `${type}:${sub.split('.')[0]}` : type;
}

export function descendantsOf(rootPid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const fields = statFields(entry);
    if (fields === null) continue;
    const parent = Number(fields[1]);
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(Number(entry));
  }
  const tree = [rootPid];
  for (let i = 0; i < tree.length; ++i) tree.push(...(children.get(tree[i]) ?? []));
  return tree;
}

// One sample of `pids`: per process its role, CPU ticks and per thread its name and switches.
export function sample(pids) {
  const processes = new Map();
  for (const pid of pids) {
    const fields = statFields(pid);
    if (fields === null) continue;
    const comm = (read(`/proc/${pid}/comm`) ?? '?').trim();
    const threads = new Map();
    let tasks = [];
    try {
      tasks = readdirSync(`/proc/${pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tasks) {
      const status = read(`/proc/${pid}/task/${tid}/status`);
      if (status === null) continue;
      threads.set(tid, { name: (read(`/proc/${pid}/task/${tid}/comm`) ?? '?').trim(), switches: switches(status) });
    }
    processes.set(pid, { role: roleOf(pid, comm), ticks: Number(fields[11]) + Number(fields[12]), threads });
  }
  return { at: performance.now(), processes };
}

// From two samples: seconds, CPU seconds and wake-ups in total, per process (by pid, with its
// role) and per thread name within a role. A process or thread that began in between counts from
// zero.
export function compare(before, after) {
  const seconds = (after.at - before.at) / 1000;
  const perProcess = [];
  const perThread = new Map();
  for (const [pid, now] of after.processes) {
    const then = before.processes.get(pid);
    let wakeups = 0;
    for (const [tid, thread] of now.threads) {
      const delta = thread.switches - (then?.threads.get(tid)?.switches ?? 0);
      wakeups += delta;
      const key = `${now.role}/${thread.name}`;
      perThread.set(key, (perThread.get(key) ?? 0) + delta);
    }
    perProcess.push({ pid, role: now.role, cpuSeconds: (now.ticks - (then?.ticks ?? 0)) / TICKS_PER_SECOND, wakeups });
  }
  const sum = (key) => perProcess.reduce((total, process) => total + process[key], 0);
  return { seconds, cpuSeconds: sum('cpuSeconds'), wakeups: sum('wakeups'), perProcess, perThread };
}

// CPU seconds a minute and wake-ups a second of the processes of `result` that `which` takes.
export function rates(result, which = () => true) {
  const chosen = result.perProcess.filter(which);
  const cpuSeconds = chosen.reduce((total, process) => total + process.cpuSeconds, 0);
  const wakeups = chosen.reduce((total, process) => total + process.wakeups, 0);
  return { cpuPerMinute: ((cpuSeconds * 60) / result.seconds).toFixed(3), wakeupsPerSecond: (wakeups / result.seconds).toFixed(1) };
}

// Lines for a person reading the run: each process and the threads that woke most.
export function breakdown(label, result, threads = 12) {
  const lines = [`${label}: ${result.cpuSeconds.toFixed(2)} s CPU, ${(result.wakeups / result.seconds).toFixed(1)} wake-ups/s over ${result.seconds.toFixed(0)} s`];
  for (const p of [...result.perProcess].sort((a, b) => b.wakeups - a.wakeups)) {
    lines.push(`  ${p.role} (${p.pid}): ${p.cpuSeconds.toFixed(2)} s, ${(p.wakeups / result.seconds).toFixed(1)}/s`);
  }
  const top = [...result.perThread].sort((a, b) => b[1] - a[1]).slice(0, threads);
  for (const [name, count] of top) lines.push(`    ${name}: ${(count / result.seconds).toFixed(1)}/s`);
  return lines.join('\n');
}

// Proportional set size in MiB: each page a process maps counted in full when it is its own and in
// shares where several processes map it (the web engine's zygote and its children share most of
// their code), so the figures of a tree add up to what the tree costs. `mib` is all of it; `ownMib`
// leaves the mapped files out (the libraries' code, whose shares depend on what else runs on the
// machine: every other Qt WebEngine program takes part of them) and keeps the heaps and the
// shared memory between the engine's processes. Null for a process that has gone, or whose
// memory this user may not read.
export function pssOf(pid) {
  const rollup = read(`/proc/${pid}/smaps_rollup`);
  if (rollup === null) return null;
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? NaN) / 1024;
  const mib = field('Pss');
  if (Number.isNaN(mib)) return null;
  return { mib, ownMib: field('Pss_Anon') + field('Pss_Shmem') };
}

// Per process of the tree of `rootPid`: its pid, role and PSS, largest first; the totals beside.
export function memoryOf(rootPid) {
  const processes = [];
  for (const pid of descendantsOf(rootPid)) {
    const pss = pssOf(pid);
    if (pss === null) continue;
    processes.push({ pid, role: roleOf(pid), ...pss });
  }
  processes.sort((a, b) => b.mib - a.mib);
  const sum = (key) => processes.reduce((total, process) => total + process[key], 0);
  return { mib: sum('mib'), ownMib: sum('ownMib'), processes };
}

// Lines for a person reading the run: the totals, then each process with its share.
export function memoryBreakdown(label, memory) {
  const both = (m) => `${m.mib.toFixed(1)} MiB (${m.ownMib.toFixed(1)} MiB without files)`;
  const lines = [`${label}: ${both(memory)} PSS over ${memory.processes.length} processes`];
  for (const p of memory.processes) lines.push(`  ${p.role} (${p.pid}): ${both(p)}`);
  return lines.join('\n');
}
