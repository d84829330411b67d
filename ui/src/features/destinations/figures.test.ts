import { describe, expect, it } from 'vitest';
import { inspectionText } from '@/components/ui/path-field';
import type { DestinationView, PathInspection, VolumeInfo } from '@/lib/types';
import { destinationFigures, folderName, shownVolume } from './figures';

const GiB = 1024 ** 3;

function volume(mount_point: string, overrides: Partial<VolumeInfo> = {}): VolumeInfo {
  return {
    mount_point,
    total_bytes: 100 * GiB,
    available_bytes: 40 * GiB,
    used_bytes: 60 * GiB,
    used_percent: 60,
    file_system: 'ext4',
    is_removable: false,
    ...overrides,
  };
}

function inspection(overrides: Partial<PathInspection> = {}): PathInspection {
  return {
    path: '/media/usb',
    exists: true,
    writable: true,
    volume: volume('/media/usb'),
    problem: null,
    entry_count: 0,
    ...overrides,
  };
}

function destination(status: PathInspection, stored_bytes = 0): DestinationView {
  return {
    id: status.path,
    name: status.path,
    path: status.path,
    kind: 'external',
    created_at: '2025-01-01T00:00:00+00:00',
    last_seen_at: null,
    status,
    job_count: 0,
    last_backup_at: null,
    stored_bytes,
  };
}

describe('destination figures', () => {
  it('counts a disk once and leaves out the missing folders', () => {
    const figures = destinationFigures([
      destination(inspection({ path: '/media/usb/a' }), 10),
      destination(inspection({ path: '/media/usb/b' }), 5),
      destination(inspection({ path: '/mnt/nas', volume: volume('/mnt/nas') })),
      destination(
        inspection({ path: '/media/gone', exists: false, writable: false, volume: volume('/') }),
      ),
      destination(inspection({ path: '/srv/ro', writable: false, volume: volume('/mnt/nas') })),
    ]);
    expect(figures).toEqual({ declared: 5, accessible: 3, available: 80 * GiB, stored: 15 });
  });

  it('adds the folders that jobs use outside the list to the space and the protected volume', () => {
    const loose = (status: PathInspection, stored_bytes: number) => ({
      path: status.path,
      status,
      job_ids: [1],
      last_backup_at: null,
      stored_bytes,
    });
    const figures = destinationFigures(
      [destination(inspection({ path: '/media/usb/a' }), 10)],
      [
        loose(inspection({ path: '/media/usb/loose' }), 7),
        loose(inspection({ path: '/srv/copies', volume: volume('/srv') }), 3),
        loose(inspection({ path: '/media/gone', exists: false, volume: volume('/') }), 2),
      ],
    );
    expect(figures).toEqual({ declared: 1, accessible: 1, available: 80 * GiB, stored: 22 });
  });

  it.each([
    ['/media/usb/Sauvegardes/', 'Sauvegardes'],
    ['/srv', 'srv'],
    ['/', '/'],
  ])('names %s after its last part', (path, name) => {
    expect(folderName(path)).toBe(name);
  });
});

describe('path check line', () => {
  it.each([
    [
      inspection({ problem: "Ce chemin existe mais n'est pas un dossier." }),
      "Ce chemin existe mais n'est pas un dossier.",
    ],
    [inspection({ volume: null }), 'Dossier accessible en écriture.'],
    [
      inspection({ volume: volume('/', { used_percent: 59.6 }) }),
      'Dossier accessible en écriture. 40,0 Go libres sur 100,0 Go · 60 % occupé',
    ],
    [
      inspection({ volume: volume('/', { is_removable: true, used_percent: 60 }) }),
      'Dossier accessible en écriture. 40,0 Go libres sur 100,0 Go · 60 % occupé · support amovible',
    ],
  ])('%#', (checked, text) => {
    expect(inspectionText(checked).replace(/\u202f|\u00a0/g, ' ')).toBe(text);
  });
});

describe('disk shown on a card', () => {
  it.each([
    ['a folder that is there', inspection(), '/media/usb'],
    [
      'a missing folder, inspected on the disk above it',
      inspection({ exists: false, volume: volume('/') }),
      null,
    ],
    ['a folder that could not be inspected', inspection({ exists: false, volume: null }), null],
  ])('%s', (_, status, mount) => {
    expect(shownVolume(status)?.mount_point ?? null).toBe(mount);
  });
});
