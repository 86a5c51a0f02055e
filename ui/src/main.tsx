import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App.tsx';
import { exposeOnWindow } from './bridge.ts';
import { roleFromSearch } from './role.ts';

exposeOnWindow();

const container = document.getElementById('root');
if (container === null) throw new Error('index.html has no #root element');

// The role never changes within a page: windows are hidden, not reloaded.
const role = roleFromSearch(window.location.search);
createRoot(container).render(
  <StrictMode>
    <App role={role} />
  </StrictMode>,
);
