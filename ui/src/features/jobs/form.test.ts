import { describe, expect, it } from 'vitest';
import { job } from '@/test/fixtures';
import {
  buildPayload,
  canSubmit,
  emptyForm,
  folderInDestination,
  folderOverlap,
  formFromJob,
  isAtOrBeneath,
  lastPathPart,
  mirrorNeedsConfirmation,
  parseWhole,
  type TaskForm,
} from './form';

const form = (overrides: Partial<TaskForm> = {}): TaskForm => ({
  ...emptyForm(),
  name: '  Photos ',
  source: ' /home/anna/Photos ',
  destination: '/media/usb/photos\n',
  ...overrides,
});

describe('task payload', () => {
  it('trims, sends the defaults and no own filter', () => {
    expect(buildPayload(form())).toEqual({
      name: 'Photos',
      source_path: '/home/anna/Photos',
      destination_path: '/media/usb/photos',
      backup_type: 'incremental',
      is_enabled: true,
      watch_enabled: false,
      schedule: { frequency: 'manual', hour: 2, minute: 0, weekday: null, day_of_month: null },
      filters: null,
    });
  });

  it.each([
    [
      'daily',
      { hour: '7', minute: '30' },
      { hour: 7, minute: 30, weekday: null, day_of_month: null },
    ],
    [
      'hourly',
      { hour: '', minute: 'x' },
      { hour: 0, minute: 0, weekday: null, day_of_month: null },
    ],
    ['weekly', { weekday: 6, hour: '99' }, { hour: 23, minute: 0, weekday: 6, day_of_month: null }],
    ['monthly', { dayOfMonth: '' }, { hour: 2, minute: 0, weekday: null, day_of_month: 1 }],
    [
      'monthly',
      { dayOfMonth: '0', minute: '-4' },
      { hour: 2, minute: 0, weekday: null, day_of_month: 1 },
    ],
    ['monthly', { dayOfMonth: '31.7' }, { hour: 2, minute: 0, weekday: null, day_of_month: 31 }],
  ] as const)('a %s schedule typed as %o', (frequency, typed, expected) => {
    expect(buildPayload(form({ frequency, ...typed })).schedule).toEqual({
      frequency,
      ...expected,
    });
  });

  it('sends own filters with trimmed lines and no empty ones', () => {
    const payload = buildPayload(
      form({
        ownFilters: true,
        exclude: ' *.tmp \n\n node_modules\n',
        include: '\n',
        skipHidden: true,
      }),
    );
    expect(payload.filters).toEqual({
      exclude_patterns: ['*.tmp', 'node_modules'],
      include_patterns: [],
      min_size_bytes: null,
      max_size_bytes: null,
      skip_hidden: true,
      follow_symlinks: false,
    });
  });

  it('a job fills the form and sends itself back unchanged', () => {
    const existing = job({
      backup_type: 'mirror',
      is_enabled: false,
      watch_enabled: true,
      schedule: { frequency: 'weekly', hour: 21, minute: 30, weekday: 5, day_of_month: null },
      filters: {
        exclude_patterns: ['*.iso'],
        include_patterns: ['*.jpg'],
        min_size_bytes: null,
        max_size_bytes: null,
        skip_hidden: true,
        follow_symlinks: false,
      },
    });
    const payload = buildPayload(formFromJob(existing));
    expect(payload).toMatchObject({
      name: existing.name,
      source_path: existing.source_path,
      destination_path: existing.destination_path,
      backup_type: 'mirror',
      is_enabled: false,
      watch_enabled: true,
      schedule: existing.schedule,
      filters: existing.filters,
    });
  });

  it('needs a name, a source and a destination', () => {
    expect(canSubmit(form())).toBe(true);
    expect(canSubmit(form({ name: '  ' }))).toBe(false);
    expect(canSubmit(form({ source: '' }))).toBe(false);
    expect(canSubmit(form({ destination: '\t' }))).toBe(false);
    // 120 characters are allowed, counted as the user sees them; one more is refused, not cut.
    expect(canSubmit(form({ name: ` ${'é'.repeat(119)}😀 ` }))).toBe(true);
    expect(canSubmit(form({ name: 'a'.repeat(121) }))).toBe(false);
  });

  it.each([
    ['/home/anna/Photos', 'Photos'],
    ['/home/anna/Photos/', 'Photos'],
    ['C:\\Users\\anna\\Musique', 'Musique'],
    ['/', ''],
  ])('a dropped %s is named %s', (path, name) => {
    expect(lastPathPart(path)).toBe(name);
  });

  it('reads numbers leniently', () => {
    expect(parseWhole('12', 0, 23, 0)).toBe(12);
    expect(parseWhole(' ', 0, 23, 0)).toBe(0);
    expect(parseWhole('1e9', 0, 59, 0)).toBe(59);
  });
});

describe('mirror confirmation', () => {
  const stored = job({ destination_path: '/media/usb/photos' });
  it.each([
    ['a new mirror into a filled folder', form({ backupType: 'mirror' }), null, 4, false, true],
    ['a new mirror into an empty folder', form({ backupType: 'mirror' }), null, 0, false, false],
    ['a folder that cannot be listed', form({ backupType: 'mirror' }), null, null, false, false],
    ['another type', form({ backupType: 'full' }), null, 4, false, false],
    ['its own earlier copies', form({ backupType: 'mirror' }), stored, 4, true, false],
    ['a task that never succeeded', form({ backupType: 'mirror' }), stored, 4, false, true],
    [
      'a new folder for a task',
      form({ backupType: 'mirror', destination: '/media/other' }),
      stored,
      4,
      true,
      true,
    ],
  ])('%s', (_case, taskForm, existing, entryCount, hasSuccessfulRun, expected) => {
    expect(
      mirrorNeedsConfirmation({ form: taskForm, job: existing, entryCount, hasSuccessfulRun }),
    ).toBe(expected);
  });
});

describe('folders of a task', () => {
  it('tells while typing when the two folders are one or lie one inside the other', () => {
    const cases: [string, string, string | null][] = [
      ['/home/anna/Photos', '/media/usb/Photos', null],
      ['/home/anna/Photos', '/home/anna/Photos2', null],
      [
        '/home/anna/Photos',
        '/home/anna/Photos/',
        'La destination et le dossier à sauvegarder sont le même dossier.',
      ],
      [
        '/home/anna',
        '/home/anna/./Sauvegardes',
        "La destination se trouve à l'intérieur du dossier à sauvegarder.",
      ],
      [
        '/media/usb/a',
        '/media/usb',
        "Le dossier à sauvegarder se trouve à l'intérieur de la destination.",
      ],
      ['/home/anna', '/home/anna/../anna/x', null],
      ['relative', '/x', null],
      ['', '/x', null],
    ];
    for (const [source, destination, problem] of cases) {
      expect(folderOverlap(source, destination), `${source} → ${destination}`).toBe(problem);
    }
  });

  it('tells whether a path lies at or beneath a folder, by whole names', () => {
    expect(isAtOrBeneath('/media/usb/Photos', '/media/usb/')).toBe(true);
    expect(isAtOrBeneath('/media/usb', '/media/usb')).toBe(true);
    expect(isAtOrBeneath('/media/usb2/Photos', '/media/usb')).toBe(false);
    expect(isAtOrBeneath('relative', '/media/usb')).toBe(false);
  });

  it('makes a folder named after the task inside a registered destination', () => {
    expect(folderInDestination('/media/usb/', ' Mes photos ')).toBe('/media/usb/Mes photos');
    expect(folderInDestination('/media/usb', 'a/b')).toBe('/media/usb/a-b');
    expect(folderInDestination('/media/usb', '  ')).toBe('/media/usb/Sauvegarde');
  });
});
