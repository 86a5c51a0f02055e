// Where components find the program: the command facade inside the shell, nothing outside it.
import type { VelmoraFacade } from './facade.ts';

declare global {
  interface Window {
    velmora?: VelmoraFacade;
  }
}

export function shellFacade(): VelmoraFacade | undefined {
  return typeof window === 'undefined' ? undefined : window.velmora;
}
