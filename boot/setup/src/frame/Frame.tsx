import type { ReactNode } from 'react';
import { tt } from '../i18n';
import { useFlow } from '../flow/InstallerFlow';
import { hardwareBox, railRoute, railSteps, shownScreen } from '../flow/logic';
import { Check } from './icons';
import logo from '../../../kavelo_beeldmerk.svg';

function StepRail() {
  const f = useFlow();
  const steps = railSteps(f.screen, f.route);
  const box = hardwareBox(f.hw);
  return (
    <nav className="rail" aria-label={tt('Stappen')} data-route={railRoute(f.screen === 'checking' ? 'update' : f.screen, f.route)}>
      <div className="rail-logo">
        <img src={logo} alt="" width={28} height={28} />
        <span>Kavelo</span>
      </div>
      <ol className="steps">
        {steps.map((s) => (
          <li key={s.key} className={`step ${s.mark}`} data-step={s.key} data-mark={s.mark} aria-current={s.mark === 'now' ? 'step' : undefined}>
            <span className="step-badge" aria-hidden="true">
              {s.mark === 'done' ? <Check /> : s.number}
            </span>
            <span className="step-label">{tt(s.label)}</span>
          </li>
        ))}
      </ol>
      {box && (
        <div className="hardware" data-testid="hardware">
          <div className="hardware-title">{box.title}</div>
          <div className="hardware-name">{box.name}</div>
          {box.line && <div className="hardware-line">{box.line}</div>}
        </div>
      )}
    </nav>
  );
}

function Toasts() {
  const { toasts } = useFlow();
  return (
    <div className="toasts" role="status" aria-live="polite">
      {toasts.map((t) => (
        <div key={t.id} className="toast">
          <Check />
          <span>{t.text}</span>
        </div>
      ))}
    </div>
  );
}

export function Frame({ children }: { children: ReactNode }) {
  const f = useFlow();
  return (
    <div className="stage">
      <div className="window">
        <header className="titlebar" data-kavelo-drag-region>
          <span className="dots" aria-hidden="true">
            <i />
            <i />
            <i />
          </span>
          <span className="title">Kavelo</span>
        </header>
        <div className="body">
          <StepRail />
          <main className="main" aria-label={`Installer · ${f.screen}`} data-screen={shownScreen(f.screen)}>
            {children}
          </main>
        </div>
        <Toasts />
      </div>
    </div>
  );
}
