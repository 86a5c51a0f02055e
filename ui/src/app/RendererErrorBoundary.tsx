// A rendering error inside a role's content replaces the content with a full-page alert; the
// window controls stay outside and keep working. These texts are Chinese in both languages.

import { Component, type ErrorInfo, type ReactNode } from 'react';
import { componentPath, reportRendererError } from '../reporting/errorReporting.ts';

export const BOUNDARY_PHASE = 'renderer-error-boundary';

interface State {
  failed: boolean;
}

export class RendererErrorBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    const stack = info.componentStack ?? null;
    reportRendererError(BOUNDARY_PHASE, error, {
      componentStackLength: stack?.length ?? 0,
      componentPath: componentPath(stack),
    });
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="rendererErrorBoundary" role="alert" data-renderer-error-boundary="">
        <h1>页面加载失败</h1>
        <p>错误信息已写入诊断日志，请重新加载页面。</p>
        <button type="button" onClick={() => window.location.reload()}>
          重新加载
        </button>
      </div>
    );
  }
}
