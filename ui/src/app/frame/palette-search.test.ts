import { describe, expect, it } from 'vitest';
import { paletteScore } from './palette-search';

describe('palette search', () => {
  it.each([
    ['doc', ['Documents'], true],
    ['DOC', ['Sauvegarder maintenant', 'Documents'], true],
    ['taches', ['Tâches', 'Sources, destinations et planification'], true],
    ['restaurer photo', ['Restaurer une version', 'Photos de famille'], true],
    ['doc', ['Dossier Photos', 'Projets clients'], false],
    ['doc photo', ['Documents'], false],
    ['', ['Documents'], true],
  ])('%s in %j: %s', (search, keywords, found) => {
    expect(paletteScore(search, keywords) > 0).toBe(found);
  });

  it('puts entries whose words start with the search first, wherever that word is', () => {
    expect(paletteScore('doc', ['Documents'])).toBeGreaterThan(
      paletteScore('doc', ['Mes vieux paradocs']),
    );
    expect(paletteScore('d', ['Sauvegarder maintenant', 'Documents'])).toBe(
      paletteScore('d', ['Documents']),
    );
  });
});
