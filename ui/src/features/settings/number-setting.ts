// The retention fields: a typed value is rounded and brought into its range when the field is
// left; a text that is not a number gives the previous value back.

export type NumberSettingKey =
  'log_retention_days' | 'catalog_retention_runs' | 'run_history_limit';

export interface NumberSetting {
  key: NumberSettingKey;
  label: string;
  hint: string;
  min: number;
  max: number;
}

export const NUMBER_SETTINGS: NumberSetting[] = [
  {
    key: 'log_retention_days',
    label: 'Journal (jours)',
    hint: 'Entre 1 et 3 650.',
    min: 1,
    max: 3650,
  },
  {
    key: 'catalog_retention_runs',
    label: 'Catalogues conservés',
    hint: 'Par tâche. Minimum 2 : le différentiel a besoin de sa référence complète.',
    min: 2,
    max: 100,
  },
  {
    key: 'run_history_limit',
    label: 'Exécutions conservées',
    hint: "Par tâche, dans l'historique.",
    min: 10,
    max: 10000,
  },
];

// Accepts a French decimal comma and grouping spaces ("3 650", "2,6").
export function settleNumber(
  text: string,
  previous: number,
  range: Pick<NumberSetting, 'min' | 'max'>,
): number {
  const cleaned = text.replace(/[\s\u00a0\u202f]/g, '').replace(',', '.');
  if (cleaned === '') return previous;
  const value = Number(cleaned);
  if (!Number.isFinite(value)) return previous;
  return Math.min(range.max, Math.max(range.min, Math.round(value)));
}
