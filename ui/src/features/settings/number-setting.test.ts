import { describe, expect, it } from 'vitest';
import { NUMBER_SETTINGS, settleNumber } from './number-setting';

const range = (key: string) => NUMBER_SETTINGS.find((setting) => setting.key === key)!;

describe('settleNumber', () => {
  it.each([
    // key, typed, previous, result
    ['catalog_retention_runs', '1', 3, 2],
    ['catalog_retention_runs', '2', 3, 2],
    ['catalog_retention_runs', '101', 3, 100],
    ['catalog_retention_runs', '7.5', 3, 8],
    ['catalog_retention_runs', '7,4', 3, 7],
    ['catalog_retention_runs', '-4', 3, 2],
    ['catalog_retention_runs', ' 12 ', 3, 12],
    ['log_retention_days', '0', 90, 1],
    ['log_retention_days', '3 650', 90, 3650],
    ['log_retention_days', '1e9', 90, 3650],
    ['log_retention_days', '0.4', 90, 1],
    ['run_history_limit', '9', 200, 10],
    ['run_history_limit', '50000', 200, 10000],
    // Not a number: the previous value comes back.
    ['run_history_limit', '', 200, 200],
    ['run_history_limit', '   ', 200, 200],
    ['run_history_limit', 'abc', 200, 200],
    ['run_history_limit', '12abc', 200, 200],
    ['run_history_limit', 'Infinity', 200, 200],
  ])('%s: %j after %d gives %d', (key, typed, previous, expected) => {
    expect(settleNumber(typed, previous, range(key))).toBe(expected);
  });
});
