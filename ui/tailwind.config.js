/** @type {import('tailwindcss').Config} */
const token = (name) => `rgb(var(--${name}) / <alpha-value>)`;

export default {
  content: ['./index.html', './src/**/*.{ts,tsx}'],
  darkMode: 'class',
  theme: {
    extend: {
      fontFamily: {
        sans: ['"Inter Variable"', 'Inter', 'system-ui', 'sans-serif'],
        mono: ['ui-monospace', '"DejaVu Sans Mono"', 'monospace'],
      },
      fontSize: { base: ['14px', '20px'] },
      colors: {
        window: token('window'),
        surface: token('surface'),
        sunken: token('sunken'),
        raised: token('raised'),
        line: token('line'),
        ink: token('ink'),
        muted: token('muted'),
        accent: token('accent'),
        'accent-ink': token('accent-ink'),
        'accent-soft': token('accent-soft'),
        danger: token('danger'),
        'danger-ink': token('danger-ink'),
        'danger-soft': token('danger-soft'),
        success: token('success'),
        'success-soft': token('success-soft'),
        warning: token('warning'),
        'warning-soft': token('warning-soft'),
        stale: token('stale'),
        'stale-soft': token('stale-soft'),
        neutral: token('neutral'),
        'neutral-soft': token('neutral-soft'),
        focus: token('focus'),
      },
      keyframes: {
        pulse2: { '0%, 100%': { opacity: '1' }, '50%': { opacity: '0.35' } },
        shimmer: {
          '0%': { opacity: '0.55' },
          '50%': { opacity: '1' },
          '100%': { opacity: '0.55' },
        },
      },
      animation: {
        pulse2: 'pulse2 1.6s ease-in-out infinite',
        shimmer: 'shimmer 1.6s ease-in-out infinite',
      },
    },
  },
  plugins: [],
};
