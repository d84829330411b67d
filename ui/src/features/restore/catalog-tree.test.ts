import { describe, expect, it } from 'vitest';
import type { RestoreFile } from '@/lib/types';
import {
  breadcrumbs,
  buildCatalogTree,
  folderRows,
  rowKey,
  searchRows,
  Selection,
} from './catalog-tree';

const file = (file_path: string, file_size = 1): RestoreFile => ({
  file_path,
  file_size,
  modified_at: null,
  version: 1,
  available: true,
});

// In the back end's order: by path, byte by byte ("-" before "/").
const tree = buildCatalogTree(
  [
    'Zèbre.txt',
    'a-b.txt',
    'a/b/c.txt',
    'a/b/d.txt',
    'a/e.txt',
    'a/f/g.txt',
    'b.txt',
    'photos/2024/x.jpg',
  ].map((path, index) => file(path, 10 ** index)),
);
const keys = (path: string) => folderRows(tree, path).map((row) => rowKey(tree, row));

describe('catalogue tree', () => {
  it('lists folders first, then files, each by name, with counts and sizes beneath', () => {
    expect(keys('')).toEqual(['a/', 'photos/', 'a-b.txt', 'b.txt', 'Zèbre.txt']);
    expect(keys('a')).toEqual(['a/b/', 'a/f/', 'a/e.txt']);
    expect(keys('a/b')).toEqual(['a/b/c.txt', 'a/b/d.txt']);
    expect(keys('absent')).toEqual([]);
    const a = tree.folders.get('a')!;
    expect([a.end - a.start, a.bytes]).toEqual([4, 100 + 1000 + 10000 + 100000]);
    expect(tree.folders.get('')!.bytes).toBe(11111111);
    expect(breadcrumbs('a/b')).toEqual(['a', 'a/b']);
    expect(breadcrumbs('')).toEqual([]);
  });

  it('searches the whole point whatever the case', () => {
    const found = (term: string) => searchRows(tree, term).map((row) => rowKey(tree, row));
    expect(found('ZÈBRE')).toEqual(['Zèbre.txt']);
    expect(found(' B/ ')).toEqual(['a/b/c.txt', 'a/b/d.txt']);
    expect(found('  ')).toEqual([]);
  });

  it('selects whole folders and ranges, and sends no list for the whole point', () => {
    const root = folderRows(tree, '');
    let selection = Selection.empty(tree.files.length).set([root[0]!], true);
    expect(selection.count).toBe(4);
    expect(selection.paths(tree.files)).toEqual(['a/b/c.txt', 'a/b/d.txt', 'a/e.txt', 'a/f/g.txt']);
    const inA = folderRows(tree, 'a');
    selection = selection.set(
      [inA[0]!.kind === 'folder' ? folderRows(tree, 'a/b')[0]! : inA[0]!],
      false,
    );
    expect(selection.rowState(root[0]!)).toBe('some');
    expect(selection.rowState(inA[0]!)).toBe('some');
    expect(selection.rowState(inA[1]!)).toBe('all');
    expect(selection.rowState(root[1]!)).toBe('none');
    expect(selection.bytes(tree.files)).toBe(1000 + 10000 + 100000);
    selection = selection.set(root, true);
    expect(selection.count).toBe(tree.files.length);
    expect(selection.paths(tree.files)).toEqual([]);
    expect(selection.set(root, false).count).toBe(0);
  });
});
