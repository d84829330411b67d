import { describe, expect, it } from 'vitest';
import {
  byteAxis,
  formatBytes,
  formatCount,
  formatDateTime,
  formatDuration,
  formatPercent,
  formatRelative,
  progressLabel,
  progressPercent,
  shortenPath,
} from './formats';

// Intl writes French groups with a narrow no-break space, written _ here.
const nb = (text: string) => text.replace(/_/g, '\u202f');

describe('formats', () => {
  it.each([
    [0, '0'],
    [7, '7'],
    [1234, nb('1_234')],
    [1234567, nb('1_234_567')],
  ])('count %d reads %s', (value, expected) => {
    expect(formatCount(value)).toBe(expected);
  });

  it.each([
    [0, '0 octet'],
    [-5, '0 octet'],
    [1, '1 octet'],
    [512, '512 octets'],
    [1023, nb('1_023 octets')],
    [1024, '1,0 Ko'],
    [1536, '1,5 Ko'],
    [1048575, '1,0 Mo'],
    [5 * 1024 ** 2 + 300 * 1024, '5,3 Mo'],
    [1024 ** 3, '1,0 Go'],
    [2.25 * 1024 ** 4, '2,3 To'],
    [1024 ** 5, '1,0 Po'],
    [3000 * 1024 ** 5, nb('3_000,0 Po')],
  ])('size %d reads %s', (bytes, expected) => {
    expect(formatBytes(bytes)).toBe(expected);
  });

  const now = new Date('2025-03-10T12:00:00Z');
  const at = (seconds: number) => new Date(now.getTime() + seconds * 1000).toISOString();
  it.each([
    [-10, "à l'instant"],
    [10, 'dans un instant'],
    [-59, "à l'instant"],
    [-60, 'il y a 1 min'],
    [-3599, 'il y a 59 min'],
    [300, 'dans 5 min'],
    [-3600, 'il y a 1 h'],
    [7200, 'dans 2 h'],
    [-86_400 * 2, 'il y a 2 j'],
    [86_400 * 6, 'dans 6 j'],
  ])('relative %d s reads %s', (offset, expected) => {
    expect(formatRelative(at(offset), now)).toBe(expected);
  });

  it('writes the date itself beyond a week, and nothing for an unreadable time', () => {
    const old = new Date('2025-02-01T08:05:00Z');
    expect(formatRelative(old.toISOString(), now)).toBe(formatDateTime(old));
    expect(formatDateTime(old)).toMatch(/^01 févr\. 2025 à \d{2}:05$/);
    expect(formatRelative('pas une date', now)).toBe('');
    expect(formatRelative(null, now)).toBe('');
  });

  it.each([
    [0, '0 s'],
    [59, '59 s'],
    [65, '1 min 5 s'],
    [3599, '59 min 59 s'],
    [3600, '1 h 0 min'],
    [3 * 3600 + 25 * 60 + 10, '3 h 25 min'],
  ])('duration %d s reads %s', (seconds, expected) => {
    expect(formatDuration(seconds)).toBe(expected);
  });

  it.each([
    ['/home/anna', '/home/anna'],
    ['/home/anna/Documents/Photos/2024/Vacances', '/home/…/2024/Vacances'],
    ['C:\\Users\\anna\\Documents\\Projets\\Kesto\\archives', 'C:\\…\\Kesto\\archives'],
    [
      '/un-nom-de-dossier-vraiment-très-très-long-sans-fin',
      '/un-nom-de-dossier-vraiment-très-très-long-sans-fin',
    ],
  ])('path %s is shortened to %s', (path, expected) => {
    expect(shortenPath(path)).toBe(expected);
  });

  it.each([
    ['success', 0, 0, 100],
    ['failed', 50, 100, 50],
    ['running', 2, 3, 67],
    ['running', 500, 100, 100],
    ['running', 0, 0, 5],
    ['failed', 0, 0, 0],
    [null, 0, 0, 0],
  ] as const)(
    'progress of a %s run with %d of %d bytes is %d %%',
    (status, copied, total, expected) => {
      expect(progressPercent({ status, bytesCopied: copied, bytesTotal: total })).toBe(expected);
    },
  );

  // The total is unknown until the walk of the source is over: no percentage is made up meanwhile.
  it.each([
    ['running', 0, 0, 'Analyse…'],
    ['running', 40, 0, 'Analyse…'],
    ['running', 1, 4, '25 %'],
    ['success', 0, 0, '100 %'],
  ] as const)('the label of a %s run with %d of %d bytes is %s', (status, copied, total, label) => {
    expect(progressLabel({ status, bytesCopied: copied, bytesTotal: total })).toBe(label);
  });

  it('writes percentages with a comma and a space before the sign', () => {
    expect(formatPercent(42.4)).toBe('42 %');
    expect(formatPercent(42.45, 1)).toBe('42,5 %');
  });

  it('puts an axis of sizes on round figures of one unit', () => {
    const cases: [number, string[]][] = [
      [0, ['0']],
      [3, ['0', '1 o', '2 o', '3 o']],
      [900 * 1024 ** 2, ['0', '250 Mo', '500 Mo', '750 Mo', nb('1_000 Mo')]],
      [1.7 * 1024 ** 3, ['0', '0,5 Go', '1 Go', '1,5 Go', '2 Go']],
      [3.2 * 1024 ** 3, ['0', '1 Go', '2 Go', '3 Go', '4 Go']],
    ];
    for (const [max, labels] of cases) {
      const axis = byteAxis(max);
      expect(axis.ticks.map(axis.label), String(max)).toEqual(labels);
    }
  });
});
