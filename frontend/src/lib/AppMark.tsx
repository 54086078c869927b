/** The application icon, drawn here so that the page needs no image file. */
export function AppMark({ size = 30 }: { size?: number }) {
  return (
    <svg className="app-mark" width={size} height={size} viewBox="0 0 32 32" aria-hidden="true">
      <rect x="1" y="1" width="30" height="30" rx="8" fill="#2f6bff" />
      <path d="M9.5 10l6.5 13 6.5-13" fill="none" stroke="#fff" strokeWidth="3.2" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
