import { describe, expect, it } from 'vitest';
import type { ScheduleDto } from '@/lib/types';
import { longSchedule, shortSchedule } from './texts';

const at = (overrides: Partial<ScheduleDto>): ScheduleDto => ({
  frequency: 'manual',
  hour: 2,
  minute: 0,
  weekday: null,
  day_of_month: null,
  ...overrides,
});

describe('schedule texts', () => {
  const cases: [ScheduleDto, string, string][] = [
    [at({}), 'Manuelle', 'Uniquement quand vous la lancez'],
    [
      at({ frequency: 'hourly', hour: 7, minute: 5 }),
      'Toutes les heures · 05 min',
      'Toutes les heures, à 05 minutes',
    ],
    [
      at({ frequency: 'daily', hour: 2, minute: 0 }),
      'Chaque jour · 02:00',
      'Chaque jour à 02 h 00',
    ],
    [
      at({ frequency: 'weekly', hour: 21, minute: 30, weekday: 5 }),
      'Samedi · 21:30',
      'Chaque samedi à 21 h 30',
    ],
    // A missing weekday reads as Monday, a missing day of month as 1.
    [at({ frequency: 'weekly', hour: 9, minute: 7 }), 'Lundi · 09:07', 'Chaque lundi à 09 h 07'],
    [
      at({ frequency: 'monthly', hour: 23, minute: 59, day_of_month: 31 }),
      'Le 31 du mois · 23:59',
      'Le 31 de chaque mois à 23 h 59',
    ],
    [at({ frequency: 'monthly' }), 'Le 1 du mois · 02:00', 'Le 1 de chaque mois à 02 h 00'],
  ];
  it.each(cases)('%o reads %s / %s', (schedule, short, long) => {
    expect(shortSchedule(schedule)).toBe(short);
    expect(longSchedule(schedule)).toBe(long);
  });
});
