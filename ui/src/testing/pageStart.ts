// Every test file starts as the page does once its facade is installed: diagnostic entries go to
// whatever facade the test puts on `window.velmora`.
import { setDiagnosticLog } from '../diagnostics/trace.ts';
import { shellFacade } from '../facade/current.ts';

setDiagnosticLog(shellFacade);
