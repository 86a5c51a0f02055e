// The small line marks of the windows (a person, search, signing out), drawn as the copy mark is:
// strokes in the text colour on a 16-unit grid. The glyphs they replace came out 7 to 9 px in the
// interface's fonts, too small to read, and sat off the middle of their line.
type IconProps = { className?: string; size?: number };

function LineIcon({ className, size = 14, children }: IconProps & { children: React.ReactNode }) {
  return (
    <svg
      className={className}
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.4"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export function PersonIcon(props: IconProps) {
  return (
    <LineIcon {...props}>
      <circle cx="8" cy="5.4" r="2.9" />
      <path d="M2.6 14.2c.5-3 2.7-4.7 5.4-4.7s4.9 1.7 5.4 4.7" />
    </LineIcon>
  );
}

export function SearchIcon(props: IconProps) {
  return (
    <LineIcon {...props}>
      <circle cx="7" cy="7" r="4.6" />
      <path d="M10.4 10.4 14 14" />
    </LineIcon>
  );
}

export function SignOutIcon(props: IconProps) {
  return (
    <LineIcon {...props}>
      <path d="M6.4 2.2H3.6c-.8 0-1.4.6-1.4 1.4v8.8c0 .8.6 1.4 1.4 1.4h2.8" />
      <path d="M10.2 4.8 13.4 8l-3.2 3.2M13.2 8H6.2" />
    </LineIcon>
  );
}
