/// <reference types="vitest/config" />
import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The shell serves these files from a custom scheme out of a table compiled into
// the program, so every URL must be relative and the engine is Qt WebEngine's
// Chromium 102, not the Chromium the page tests happen to launch.
export default defineConfig({
  base: './',
  plugins: [react()],
  build: {
    target: 'chrome102',
    outDir: 'dist',
    assetsDir: 'assets',
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
