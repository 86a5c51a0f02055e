// The page's start, in a fixed order: the release record, the command facade, the global error
// handlers, error reporting, context-menu suppression, then the role's render.
import './release.ts';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { exposeImagesToStyles } from './assets/images.ts';
import { exposeOnWindow, isShellPresent } from './bridge.ts';
import { initErrorReporting, installGlobalErrorHandlers } from './reporting/errorReporting.ts';
import { installFacade } from './app/install.ts';
import { pagePlatform } from './platform/platform.ts';
import { customControlsEnabled, roleFromSearch } from './role.ts';
import { RendererErrorBoundary } from './app/RendererErrorBoundary.tsx';
import { RoleContent, preloadRolePage } from './app/roles.tsx';
import { setRoleStyleHooks } from './shell/styleHooks.ts';
import { ShellWindowControls } from './shell/ShellWindowControls.tsx';
import './styles/global.css';
import './styles/controls.css';
import './styles/windows.css';

exposeOnWindow();
installFacade();
installGlobalErrorHandlers();
initErrorReporting();
document.addEventListener('contextmenu', (event) => event.preventDefault(), true);

const container = document.getElementById('root');
if (container === null) throw new Error('Root element #root was not found.');

// The role never changes within a page: windows are hidden, not reloaded.
const search = window.location.search;
const role = roleFromSearch(search);
const windowsPage = pagePlatform(search, isShellPresent(), navigator.userAgent) === 'win32';
const controls = customControlsEnabled(role, windowsPage);
setRoleStyleHooks(role, { windowsPage, controls });
exposeImagesToStyles();

// The role's page code comes in before the first render, so its page renders in one pass and
// no fallback is ever shown (see preloadRolePage).
void preloadRolePage(role).then(() =>
  createRoot(container).render(
    <StrictMode>
      <ShellWindowControls role={role} windowsPage={windowsPage} />
      <RendererErrorBoundary>
        <RoleContent role={role} windowsPage={windowsPage} search={search} />
      </RendererErrorBoundary>
    </StrictMode>,
  ),
);
