import type { ReactNode } from 'react';
import { tt } from '../i18n';
import { ArrowLeft, ArrowRight } from './icons';

/** Every screen's bottom bar: "Terug" on the left, an optional extra and the main button on the right. */
export function Footer(props: { onBack?: () => void; extra?: ReactNode; onNext?: () => void; nextLabel?: string; nextDisabled?: boolean }) {
  return (
    <footer className="footer">
      <div>
        {props.onBack && (
          <button type="button" className="btn ghost" onClick={props.onBack}>
            <ArrowLeft />
            {tt('Terug')}
          </button>
        )}
      </div>
      <div className="footer-right">
        {props.extra}
        {props.onNext && (
          <button type="button" className="btn primary" onClick={props.onNext} disabled={props.nextDisabled}>
            {props.nextLabel ?? tt('Verder')}
            <ArrowRight />
          </button>
        )}
      </div>
    </footer>
  );
}

/** A progress bar whose value is held to 0..100 %. */
export function Progress({ value, label }: { value: number; label?: string }) {
  const v = Math.min(100, Math.max(0, Number.isFinite(value) ? value : 0));
  return (
    <div className="progress" role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(v)}>
      <div className="progress-fill" style={{ width: `${v}%` }} />
    </div>
  );
}
