// How numbers, sizes, times and paths read on every screen.

const countFormat = new Intl.NumberFormat('fr-FR', { maximumFractionDigits: 0 });
const oneDecimal = new Intl.NumberFormat('fr-FR', {
  minimumFractionDigits: 1,
  maximumFractionDigits: 1,
});
const dateFormat = new Intl.DateTimeFormat('fr-FR', {
  day: '2-digit',
  month: 'short',
  year: 'numeric',
});
const timeFormat = new Intl.DateTimeFormat('fr-FR', { hour: '2-digit', minute: '2-digit' });
const longDateFormat = new Intl.DateTimeFormat('fr-FR', {
  day: 'numeric',
  month: 'long',
  year: 'numeric',
});

const SIZE_UNITS = ['Ko', 'Mo', 'Go', 'To', 'Po'];

export function formatCount(value: number): string {
  return countFormat.format(Number.isFinite(value) ? Math.round(value) : 0);
}

export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 octet';
  if (bytes < 1024) return `${formatCount(bytes)} ${bytes < 2 ? 'octet' : 'octets'}`;
  let value = bytes / 1024;
  let unit = 0;
  // Move up a unit when the rounded figure would read 1024,0.
  while (unit < SIZE_UNITS.length - 1 && Math.round(value * 10) / 10 >= 1024) {
    value /= 1024;
    unit += 1;
  }
  return `${oneDecimal.format(value)} ${SIZE_UNITS[unit]}`;
}

// An axis of sizes from 0 to at least max: ticks on round figures of one unit (1, 2, 2,5 or 5
// times a power of ten of octets, Ko, Mo, Go…), about `count` steps, each labelled in that one
// unit, so that the labels read "0,5 Go", "1 Go", never "858,3 Mo" beside "1,7 Go".
export function byteAxis(
  max: number,
  count = 4,
): { ticks: number[]; label(value: number): string } {
  if (!Number.isFinite(max) || max <= 0) return { ticks: [0], label: () => '0' };
  let level = 0;
  while (level < SIZE_UNITS.length && max / 1024 ** level >= 1024) level += 1;
  const unit = 1024 ** level;
  const raw = max / unit / count;
  const power = 10 ** Math.floor(Math.log10(raw));
  let step = [1, 2, 2.5, 5, 10].map((factor) => factor * power).find((s) => s >= raw) ?? raw;
  if (level === 0) step = Math.max(1, Math.ceil(step));
  const ticks = [0];
  while (ticks[ticks.length - 1]! < max) ticks.push(ticks.length * step * unit);
  const figure = new Intl.NumberFormat('fr-FR', { maximumFractionDigits: 2 });
  const name = level === 0 ? 'o' : SIZE_UNITS[level - 1];
  return {
    ticks,
    label: (value) => (value === 0 ? '0' : `${figure.format(value / unit)} ${name}`),
  };
}

// A percentage as "42 %" (no decimal) or with one decimal when asked.
export function formatPercent(value: number, decimals = 0): string {
  const format = new Intl.NumberFormat('fr-FR', {
    minimumFractionDigits: decimals,
    maximumFractionDigits: decimals,
  });
  return `${format.format(Number.isFinite(value) ? value : 0)} %`;
}

export function parseInstant(text: string | null | undefined): Date | null {
  if (!text) return null;
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function formatDateTime(date: Date): string {
  return `${dateFormat.format(date)} à ${timeFormat.format(date)}`;
}

export function formatLongDate(text: string | null | undefined): string {
  const date = parseInstant(text);
  return date ? longDateFormat.format(date) : '';
}

// "à l'instant", "il y a 5 min", "dans 3 h", … and past a week the date itself.
export function formatRelative(text: string | Date | null | undefined, now = new Date()): string {
  const date = text instanceof Date ? text : parseInstant(text);
  if (!date) return '';
  const seconds = (date.getTime() - now.getTime()) / 1000;
  const future = seconds > 0;
  const span = Math.abs(seconds);
  const say = (amount: string) => (future ? `dans ${amount}` : `il y a ${amount}`);
  if (span < 60) return future ? 'dans un instant' : "à l'instant";
  if (span < 3600) return say(`${Math.floor(span / 60)} min`);
  if (span < 86_400) return say(`${Math.floor(span / 3600)} h`);
  if (span < 7 * 86_400) return say(`${Math.floor(span / 86_400)} j`);
  return formatDateTime(date);
}

export function formatDuration(totalSeconds: number): string {
  const seconds = Math.max(0, Math.round(Number.isFinite(totalSeconds) ? totalSeconds : 0));
  if (seconds < 60) return `${seconds} s`;
  if (seconds < 3600) return `${Math.floor(seconds / 60)} min ${seconds % 60} s`;
  return `${Math.floor(seconds / 3600)} h ${Math.floor((seconds % 3600) / 60)} min`;
}

export function durationBetween(start: string | null, end: string | null): number | null {
  const from = parseInstant(start);
  const to = parseInstant(end);
  if (!from || !to) return null;
  return Math.max(0, (to.getTime() - from.getTime()) / 1000);
}

// Long paths keep their first part and their last two: "/home/…/Photos/2024".
export function shortenPath(path: string, maxLength = 40): string {
  if (path.length <= maxLength) return path;
  const separator = path.includes('/') || !path.includes('\\') ? '/' : '\\';
  const parts = path.split(separator);
  const named = parts.filter((part) => part !== '');
  if (named.length <= 3) return path;
  const leading = path.startsWith(separator) ? separator : '';
  const [first] = named;
  return `${leading}${first}${separator}…${separator}${named.slice(-2).join(separator)}`;
}

// The share of a run that is done, shared by every progress bar.
export function progressPercent(input: {
  status: 'running' | 'success' | 'failed' | 'canceled' | null;
  bytesCopied: number;
  bytesTotal: number;
}): number {
  if (input.status === 'success') return 100;
  if (input.bytesTotal > 0) {
    return Math.min(100, Math.round((input.bytesCopied / input.bytesTotal) * 100));
  }
  return input.status === 'running' ? 5 : 0;
}

// The text beside a progress bar: the total is not known until the walk of the source is over.
export function progressLabel(input: Parameters<typeof progressPercent>[0]): string {
  if (input.status === 'running' && input.bytesTotal <= 0) return 'Analyse…';
  return formatPercent(progressPercent(input));
}

export function initials(name: string): string {
  const words = name.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return '?';
  const letters = words.length === 1 ? [...words[0]!].slice(0, 2) : [words[0]![0], words[1]![0]];
  return letters.join('').toUpperCase();
}

export function firstWord(name: string): string {
  return name.trim().split(/\s+/)[0] ?? '';
}
