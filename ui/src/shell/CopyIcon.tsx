// The copy mark of the history rows and the result-display choice. The interface's fonts have no
// glyph for "⧉", so the engine drew a missing-glyph box in its place; this draws the same two
// overlapping sheets in the text colour at the text's size.
export function CopyIcon({ className }: { className?: string }) {
  return (
    <svg className={className} width="1em" height="1em" viewBox="0 0 16 16" fill="none" stroke="currentColor" strokeWidth="1.4" aria-hidden="true">
      <rect x="5.5" y="5.5" width="8" height="8" rx="1.6" />
      <path d="M10.5 3.2V3.1c0-.9-.7-1.6-1.6-1.6H4.1c-.9 0-1.6.7-1.6 1.6v4.8c0 .9.7 1.6 1.6 1.6h.1" strokeLinecap="round" />
    </svg>
  );
}
