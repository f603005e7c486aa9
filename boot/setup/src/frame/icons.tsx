// Small line icons drawn in the current text colour.
const base = { width: 16, height: 16, viewBox: '0 0 16 16', fill: 'none', stroke: 'currentColor', strokeWidth: 1.8, strokeLinecap: 'round', strokeLinejoin: 'round' } as const;

export const Check = () => (
  <svg {...base} aria-hidden="true">
    <path d="M3.5 8.5l3 3 6-7" />
  </svg>
);
export const ArrowLeft = () => (
  <svg {...base} aria-hidden="true">
    <path d="M13 8H3M7 4L3 8l4 4" />
  </svg>
);
export const ArrowRight = () => (
  <svg {...base} aria-hidden="true">
    <path d="M3 8h10M9 4l4 4-4 4" />
  </svg>
);
