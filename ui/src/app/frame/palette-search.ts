// How the palette matches what is typed: every word typed must appear in an entry's words
// (its label, a page's subtitle, a task's name), without regard to case or accents. Entries
// where the words start a word of theirs come first.

const fold = (text: string) =>
  text
    .normalize('NFD')
    .replace(/\p{Diacritic}/gu, '')
    .toLocaleLowerCase('fr');

function startsAWord(haystack: string, term: string): boolean {
  for (let at = haystack.indexOf(term); at >= 0; at = haystack.indexOf(term, at + 1)) {
    if (at === 0 || /[^\p{L}\p{N}]/u.test(haystack[at - 1]!)) return true;
  }
  return false;
}

export function paletteScore(search: string, keywords: readonly string[] = []): number {
  const terms = fold(search).split(/\s+/).filter(Boolean);
  if (terms.length === 0) return 1;
  const haystack = fold(keywords.join(' '));
  let score = 1;
  for (const term of terms) {
    if (!haystack.includes(term)) return 0;
    if (startsAWord(haystack, term)) score += 1;
  }
  return score / (terms.length + 1);
}
