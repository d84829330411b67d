import { describe, expect, it } from 'vitest';
import { breadcrumb, guardTarget, isActive } from './navigation';

const state = (overrides: Partial<Parameters<typeof guardTarget>[1]> = {}) => ({
  ready: true,
  hasUsers: true,
  usersCount: 1,
  signedIn: false,
  ...overrides,
});

describe('navigation', () => {
  it.each([
    ['/', state({ ready: false }), null],
    ['/', state({ hasUsers: false, usersCount: 0 }), '/bienvenue'],
    ['/bienvenue', state({ hasUsers: false, usersCount: 0 }), null],
    ['/connexion', state({ hasUsers: false, usersCount: 0 }), '/bienvenue'],
    ['/journal', state(), '/connexion'],
    ['/connexion', state(), null],
    ['/bienvenue', state(), '/connexion'],
    ['/connexion', state({ hasUsers: null, usersCount: 0 }), null],
    ['/connexion', state({ signedIn: true }), '/'],
    ['/bienvenue', state({ signedIn: true }), '/'],
    ['/taches/3/modifier', state({ signedIn: true }), null],
  ])('from %s with %j the guards lead to %s', (path, input, expected) => {
    expect(guardTarget(path, input)).toBe(expected);
  });

  it.each([
    ['/', '/', true],
    ['/taches', '/', false],
    ['/taches/nouvelle', '/taches', true],
    ['/tachesx', '/taches', false],
  ])('%s is under %s: %s', (path, to, expected) => {
    expect(isActive(path, to)).toBe(expected);
  });

  it.each([
    ['/taches/nouvelle', ['Tâches', 'Nouvelle tâche']],
    ['/taches/12/modifier', ['Tâches', 'Modifier']],
    ['/journal', ['Journal']],
    ['/', ['Tableau de bord']],
    ['/ailleurs', ['Kesto Backup']],
  ])('breadcrumb of %s', (path, expected) => {
    expect(breadcrumb(path)).toEqual(expected);
  });
});
