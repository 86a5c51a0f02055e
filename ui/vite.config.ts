/// <reference types="vitest/config" />
import { randomUUID } from 'node:crypto';
import { availableParallelism } from 'node:os';
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';
import { eagerModuleWrappers } from './vite/eagerModuleWrappers.ts';

// The build's time stamp (year to second) names the build in error reports.
function buildStamp(date: Date): string {
  const pad = (value: number) => String(value).padStart(2, '0');
  return `${date.getUTCFullYear()}${pad(date.getUTCMonth() + 1)}${pad(date.getUTCDate())}${pad(date.getUTCHours())}${pad(
    date.getUTCMinutes(),
  )}${pad(date.getUTCSeconds())}`;
}

// The shell serves these files from a custom scheme out of a table compiled into
// the program, so every URL must be relative and the engine is Qt WebEngine's
// Chromium 102, not the Chromium the page tests happen to launch.
export default defineConfig({
  base: './',
  plugins: [react(), eagerModuleWrappers()],
  define: {
    __VELMORA_BUILD_STAMP__: JSON.stringify(buildStamp(new Date())),
    __VELMORA_DEBUG_ID__: JSON.stringify(randomUUID()),
  },
  server: {
    host: '127.0.0.1',
    port: 5174,
    strictPort: true,
  },
  build: {
    target: 'chrome102',
    outDir: 'dist',
    assetsDir: 'assets',
    // Every image and font is a file of its own in the asset table, never inlined.
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'happy-dom',
    // At least two workers: vitest's own choice is one on a two-processor
    // machine, where the files' set-up waits as much as it computes (68 s
    // against 47 s for two there).
    maxWorkers: Math.max(2, availableParallelism() - 1),
    include: ['src/**/*.test.{ts,tsx}', 'vite/**/*.test.ts', 'scripts/**/*.test.ts'],
    setupFiles: ['src/testing/pageStart.ts'],
  },
});
