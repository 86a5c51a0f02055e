import type { WindowRole } from './role.ts';

export const PRODUCT_NAME = 'OrvaneVelmora';

export function App({ role }: { role: WindowRole }) {
  return (
    <main className="app" data-role={role}>
      <h1 className="app-title">{PRODUCT_NAME}</h1>
      <p className="app-role">{role}</p>
    </main>
  );
}
