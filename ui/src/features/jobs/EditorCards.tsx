import { HardDrive, TriangleAlert } from 'lucide-react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Card, CardHeader } from '@/components/ui/card';
import { cn } from '@/components/ui/cn';
import { TextField } from '@/components/ui/field';
import { MenuContent, MenuItem, MenuRoot, MenuTrigger } from '@/components/ui/menu';
import { PathField } from '@/components/ui/path-field';
import { SelectField } from '@/components/ui/select-field';
import { SwitchField } from '@/components/ui/switch';
import { TextAreaField } from '@/components/ui/textarea-field';
import { BACKUP_TYPE_LABELS, FREQUENCY_LABELS, WEEKDAY_LABELS } from '@/lib/labels';
import { formatCount } from '@/lib/formats';
import { useDestinationList } from '@/lib/queries';
import type { Frequency } from '@/lib/types';
import {
  NAME_MAX,
  folderInDestination,
  folderOverlap,
  isAtOrBeneath,
  nameLength,
  scheduleOf,
  type TaskForm,
} from './form';
import { BACKUP_TYPES, MIRROR_WARNING, TYPE_DESCRIPTIONS, TYPE_HINTS, longSchedule } from './texts';

export interface CardProps {
  form: TaskForm;
  change(patch: Partial<TaskForm>): void;
}

export function WhatCard({ form, change }: CardProps) {
  const destinations = useDestinationList();
  return (
    <Card className="pb-4">
      <CardHeader
        title="Ce que vous sauvegardez"
        description="La destination ne peut pas se trouver à l'intérieur de la source, ni l'inverse."
      />
      <div className="mt-4 flex flex-col gap-4 px-4">
        <TextField
          label="Nom de la tâche"
          value={form.name}
          onChange={(event) => change({ name: event.target.value })}
          hint="Ce nom apparaît dans les notifications et le journal."
          error={
            nameLength(form.name) > NAME_MAX
              ? `${formatCount(nameLength(form.name))} / ${formatCount(NAME_MAX)} caractères`
              : undefined
          }
        />
        <PathField
          label="Dossier à sauvegarder"
          dialogTitle="Choisir le dossier à sauvegarder"
          value={form.source}
          onChange={(source) => change({ source })}
        />
        <PathField
          label="Destination"
          dialogTitle="Choisir la destination"
          value={form.destination}
          onChange={(destination) => change({ destination })}
          problem={folderOverlap(form.source, form.destination)}
          // A run makes its destination folder: inside a registered destination that is there,
          // a folder still missing is no problem.
          createsFolder={destinations.some(
            (destination) =>
              destination.status.exists && isAtOrBeneath(form.destination, destination.path),
          )}
          action={
            destinations.length > 0 ? (
              <MenuRoot>
                <MenuTrigger asChild>
                  <Button>
                    <HardDrive size={14} aria-hidden />
                    Destinations
                  </Button>
                </MenuTrigger>
                <MenuContent align="end" label="Destinations enregistrées">
                  {destinations.map((destination) => (
                    <MenuItem
                      key={destination.id}
                      onSelect={() =>
                        change({ destination: folderInDestination(destination.path, form.name) })
                      }
                    >
                      <span className="flex min-w-0 max-w-[420px] items-baseline gap-2">
                        <span className="shrink-0">{destination.name}</span>
                        <span className="truncate font-mono text-xs text-muted">
                          {destination.path}
                        </span>
                      </span>
                    </MenuItem>
                  ))}
                </MenuContent>
              </MenuRoot>
            ) : null
          }
        />
      </div>
    </Card>
  );
}

export function ModeCard({ form, change }: CardProps) {
  return (
    <Card className="pb-4">
      <CardHeader
        title="Mode de copie"
        description={TYPE_HINTS[form.backupType]}
        titleId="mode-title"
      />
      <div
        role="radiogroup"
        aria-labelledby="mode-title"
        className="mt-4 grid gap-2 px-4 [grid-template-columns:repeat(auto-fit,minmax(220px,1fr))]"
      >
        {BACKUP_TYPES.map((type) => (
          <label
            key={type}
            className={cn(
              'flex cursor-pointer flex-col gap-1 rounded-lg border p-3 transition-colors duration-100',
              'has-[:focus-visible]:outline has-[:focus-visible]:outline-2 has-[:focus-visible]:outline-focus',
              form.backupType === type
                ? 'border-accent bg-accent-soft'
                : 'border-line hover:bg-sunken',
            )}
          >
            <span className="flex items-center gap-2">
              <input
                type="radio"
                name="backup-type"
                value={type}
                checked={form.backupType === type}
                onChange={() => change({ backupType: type })}
                className="h-3.5 w-3.5 accent-[rgb(var(--accent))]"
              />
              <span className="font-medium">{BACKUP_TYPE_LABELS[type]}</span>
              {type === 'incremental' ? <Badge tone="accent">Conseillé</Badge> : null}
            </span>
            <span className="text-xs text-muted">{TYPE_DESCRIPTIONS[type]}</span>
          </label>
        ))}
      </div>
      {form.backupType === 'mirror' ? (
        <p
          role="note"
          className="mx-4 mt-3 flex items-start gap-2 rounded-md bg-warning-soft px-3 py-2 text-[13px]"
        >
          <TriangleAlert size={15} aria-hidden className="mt-0.5 shrink-0 text-warning" />
          {MIRROR_WARNING}
        </p>
      ) : null}
    </Card>
  );
}

const FREQUENCIES: Frequency[] = ['manual', 'hourly', 'daily', 'weekly', 'monthly'];

export function WhenCard({ form, change }: CardProps) {
  const frequency = form.frequency;
  return (
    <Card className="pb-4">
      <CardHeader
        title="Quand elle part"
        description="Heures locales. Une fenêtre manquée pendant que l'ordinateur était éteint est rattrapée au démarrage suivant."
      />
      <div className="mt-4 flex flex-col gap-4 px-4">
        <SelectField<Frequency>
          label="Fréquence"
          value={frequency}
          options={FREQUENCIES.map((value) => ({ value, label: FREQUENCY_LABELS[value] }))}
          onValueChange={(value) => change({ frequency: value })}
          hint={longSchedule(scheduleOf(form))}
          className="max-w-xs"
        />
        {frequency !== 'manual' ? (
          <div className="grid gap-3 [grid-template-columns:repeat(auto-fill,minmax(120px,1fr))]">
            {frequency !== 'hourly' ? (
              <TextField
                label="Heure"
                type="number"
                inputMode="numeric"
                min={0}
                max={23}
                value={form.hour}
                onChange={(event) => change({ hour: event.target.value })}
              />
            ) : null}
            <TextField
              label="Minute"
              type="number"
              inputMode="numeric"
              min={0}
              max={59}
              value={form.minute}
              onChange={(event) => change({ minute: event.target.value })}
            />
            {frequency === 'weekly' ? (
              <SelectField<number>
                label="Jour"
                value={form.weekday}
                options={WEEKDAY_LABELS.map((label, value) => ({ value, label }))}
                onValueChange={(weekday) => change({ weekday })}
              />
            ) : null}
            {frequency === 'monthly' ? (
              <TextField
                label="Jour du mois"
                type="number"
                inputMode="numeric"
                min={1}
                max={31}
                value={form.dayOfMonth}
                onChange={(event) => change({ dayOfMonth: event.target.value })}
              />
            ) : null}
          </div>
        ) : null}
        {frequency === 'monthly' ? (
          <p className="-mt-2 text-xs text-muted">
            Un 31 tombe au dernier jour des mois plus courts.
          </p>
        ) : null}
        <SwitchField
          label="Surveiller le dossier en continu"
          description="Signale les fichiers modifiés entre deux sauvegardes, sans rien copier de lui-même."
          checked={form.watch}
          onCheckedChange={(watch) => change({ watch })}
        />
        <SwitchField
          label="Tâche active"
          description="Désactivée, elle ne part jamais toute seule mais reste lançable à la main."
          checked={form.enabled}
          onCheckedChange={(enabled) => change({ enabled })}
        />
      </div>
    </Card>
  );
}

export function FiltersCard({
  form,
  change,
  onOwnFilters,
}: CardProps & { onOwnFilters(on: boolean): void }) {
  return (
    <Card className="pb-4">
      <CardHeader
        title="Filtres"
        description="Un motif par ligne. Un motif sans barre oblique s'applique à n'importe quelle profondeur, comme dans un .gitignore."
      />
      <div className="mt-4 flex flex-col gap-4 px-4">
        <SwitchField
          label="Filtres propres à cette tâche"
          description="Sinon, ceux des réglages généraux s'appliquent."
          checked={form.ownFilters}
          onCheckedChange={onOwnFilters}
        />
        {form.ownFilters ? (
          <>
            <div className="grid gap-4 [grid-template-columns:repeat(auto-fit,minmax(220px,1fr))]">
              <TextAreaField
                label="Exclure"
                value={form.exclude}
                onChange={(event) => change({ exclude: event.target.value })}
              />
              <TextAreaField
                label="Inclure uniquement"
                value={form.include}
                onChange={(event) => change({ include: event.target.value })}
                hint="Laissez vide pour tout sauvegarder. Les exclusions restent prioritaires."
              />
            </div>
            <SwitchField
              label="Ignorer les fichiers cachés"
              description="Écarte tout ce qui commence par un point."
              checked={form.skipHidden}
              onCheckedChange={(skipHidden) => change({ skipHidden })}
            />
          </>
        ) : null}
      </div>
    </Card>
  );
}
