import type { ReactNode } from "react";
import { windowApi } from "../bridge";

interface Props {
  title?: string;
  stepLabels?: string[];
  currentStep?: number;
  hideSteps?: boolean;
  children: ReactNode;
}

function run(op: () => Promise<void>, failure: string) {
  op().catch((err) => console.error(failure, err));
}

/** Title bar with the window buttons, the step list and the content area. */
export function WindowFrame({ title = "Orbana", stepLabels = [], currentStep = 1, hideSteps = false, children }: Props) {
  return (
    <div className="window-frame">
      {/* The drag region covers the bar up to the buttons but does not hold
          them: a press anywhere inside a region starts a window move, which
          would swallow the buttons' clicks. */}
      <div className="title-bar">
        <div className="title-bar-drag" data-drag-region>
          <h1 className="title-bar-title" data-drag-region>
            {title}
          </h1>
        </div>
        <div className="title-bar-controls">
          <button className="title-bar-btn minimize" aria-label="最小化窗口" onClick={() => run(windowApi.minimize, "Failed to minimize:")}>
            −
          </button>
          <button className="title-bar-btn maximize" aria-label="最大化窗口" onClick={() => run(windowApi.maximize, "Failed to maximize:")}>
            +
          </button>
          <button className="title-bar-btn close" aria-label="关闭窗口" onClick={() => run(windowApi.close, "Failed to close:")}>
            ×
          </button>
        </div>
      </div>
      <div className="frame-body">
        {!hideSteps && (
          <nav className="step-nav">
            {stepLabels.map((label, i) => {
              const n = i + 1;
              const cls = n === currentStep ? "active" : n < currentStep ? "completed" : "";
              return (
                <div key={label} className={`step-item ${cls}`.trim()}>
                  <span className="step-number">{n < currentStep ? "✓" : n}</span>
                  <span className="step-label">{label}</span>
                </div>
              );
            })}
          </nav>
        )}
        <main className="content-area">{children}</main>
      </div>
    </div>
  );
}
