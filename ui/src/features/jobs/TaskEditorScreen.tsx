import { useNavigate, useParams } from '@tanstack/react-router';
import { ArrowLeft, Trash2 } from 'lucide-react';
import { useEffect, useState, type FormEvent, type ReactNode } from 'react';
import { Button } from '@/components/ui/button';
import { Card, CardHeader } from '@/components/ui/card';
import { ConfirmDialog } from '@/components/ui/confirm-dialog';
import { PageHeader } from '@/components/ui/page-header';
import { ReservedNote } from '@/components/ui/reserved-note';
import { Skeleton } from '@/components/ui/skeleton';
import { api } from '@/lib/api';
import { toCommandError } from '@/lib/bridge';
import { formatCount, formatLongDate } from '@/lib/formats';
import { BACKUP_TYPE_LABELS } from '@/lib/labels';
import { useJob, useJobs } from '@/lib/queries';
import type { BackupJobView } from '@/lib/types';
import { isJobRunning, useBackups } from '@/stores/backup';
import { OPERATORS_ONLY, useRights } from '@/stores/rights';
import { useSettings } from '@/stores/settings';
import { DROP_SOURCE_EVENT, useUi } from '@/stores/ui';
import { FiltersCard, ModeCard, WhatCard, WhenCard } from './EditorCards';
import {
  buildPayload,
  canSubmit,
  emptyForm,
  formFromJob,
  lastPathPart,
  mirrorNeedsConfirmation,
  scheduleOf,
  type TaskForm,
} from './form';
import { ENTRY_COUNT_CAP, longSchedule } from './texts';

function withDroppedSource(form: TaskForm, path: string): TaskForm {
  return { ...form, source: path, name: form.name.trim() === '' ? lastPathPart(path) : form.name };
}

// A folder dropped on the window while the new-task screen is shown, or just before it opened.
function useDroppedSource(active: boolean, apply: (path: string) => void) {
  useEffect(() => {
    if (!active) return;
    const waiting = useUi.getState().takeDroppedSource();
    if (waiting) apply(waiting);
    const onDrop = () => {
      const path = useUi.getState().takeDroppedSource();
      if (path) apply(path);
    };
    window.addEventListener(DROP_SOURCE_EVENT, onDrop);
    return () => window.removeEventListener(DROP_SOURCE_EVENT, onDrop);
  }, [active, apply]);
}

function SummaryRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="grid grid-cols-[88px_minmax(0,1fr)] gap-2 py-1.5">
      <dt className="text-xs leading-5 text-muted">{label}</dt>
      <dd className="selectable text-[13px] [overflow-wrap:anywhere]">{children}</dd>
    </div>
  );
}

function Missing({ children }: { children: string }) {
  return <span className="italic text-muted">{children}</span>;
}

function entriesText(count: number): string {
  return count >= ENTRY_COUNT_CAP ? `plus de ${formatCount(count)}` : formatCount(count);
}

// Whether the task already stored copies in its destination: a mirror then only removes what it
// put there itself.
async function hasSuccessfulRun(jobId: number): Promise<boolean> {
  const runs = await api.listRuns(jobId, 500).catch(() => []);
  return runs.some((run) => run.status === 'success');
}

function TaskEditor({ job }: { job: BackupJobView | null }) {
  const navigate = useNavigate();
  const rights = useRights();
  const generalFilters = useSettings((state) => state.settings.filters);
  const running = useBackups((state) => (job ? isJobRunning(state, job) : false));
  const [form, setForm] = useState<TaskForm>(() => (job ? formFromJob(job) : emptyForm()));
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [mirrorEntries, setMirrorEntries] = useState<number | null>(null);
  const [confirmDelete, setConfirmDelete] = useState(false);

  const change = (patch: Partial<TaskForm>) => setForm((current) => ({ ...current, ...patch }));
  const [applyDrop] = useState(
    () => (path: string) => setForm((current) => withDroppedSource(current, path)),
  );
  useDroppedSource(job === null && rights.operate, applyDrop);

  function onOwnFilters(on: boolean) {
    // Own filters start from the general ones, which applied until now.
    const fresh = on && !form.ownFilters && form.exclude === '' && form.include === '';
    change(
      fresh
        ? {
            ownFilters: true,
            exclude: generalFilters.exclude_patterns.join('\n'),
            include: generalFilters.include_patterns.join('\n'),
            skipHidden: generalFilters.skip_hidden,
          }
        : { ownFilters: on },
    );
  }

  async function save() {
    setMirrorEntries(null);
    setSaving(true);
    setError(null);
    try {
      const payload = buildPayload(form);
      const store = useBackups.getState();
      if (job) await store.updateJob(job.id, payload);
      else await store.createJob(payload);
      void navigate({ to: '/taches' });
    } catch (thrown) {
      setError(toCommandError(thrown).message);
    } finally {
      setSaving(false);
    }
  }

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (!canSubmit(form) || saving || !rights.operate) return;
    if (form.backupType === 'mirror') {
      setSaving(true);
      const inspection = await api
        .inspectDestinationPath(form.destination.trim())
        .catch(() => null);
      const entryCount = inspection?.entry_count ?? null;
      const sameFolder = job !== null && job.destination_path === form.destination.trim();
      const stored = sameFolder && entryCount ? await hasSuccessfulRun(job.id) : false;
      setSaving(false);
      if (mirrorNeedsConfirmation({ form, job, entryCount, hasSuccessfulRun: stored })) {
        setMirrorEntries(entryCount);
        return;
      }
    }
    await save();
  }

  async function remove() {
    if (!job) return;
    setConfirmDelete(false);
    try {
      await useBackups.getState().deleteJob(job);
      void navigate({ to: '/taches' });
    } catch {
      // The store shows the failure in the banner.
    }
  }

  const submitLabel = job ? 'Enregistrer' : 'Créer la tâche';
  const complete = canSubmit(form);
  const description = job
    ? job.updated_at && job.updated_at !== job.created_at
      ? `Modifiée le ${formatLongDate(job.updated_at)}.`
      : `Créée le ${formatLongDate(job.created_at)}.`
    : "Choisissez un dossier à protéger, l'endroit où le copier, et à quelle fréquence.";

  return (
    <div className="mx-auto flex max-w-[1200px] flex-col gap-4 p-6">
      <PageHeader
        title={job ? job.name : 'Nouvelle tâche'}
        description={description}
        actions={
          job && rights.operate ? (
            <>
              <Button
                variant="ghost"
                className="text-danger-ink"
                disabled={running}
                onClick={() => setConfirmDelete(true)}
              >
                <Trash2 size={14} aria-hidden />
                Supprimer
              </Button>
              <Button type="submit" form="task-form" disabled={!complete || saving}>
                Enregistrer
              </Button>
            </>
          ) : null
        }
      />
      {rights.operate ? null : (
        <ReservedNote id="task-reserved" title={OPERATORS_ONLY}>
          un compte en lecture seule voit la tâche sans pouvoir la changer.
        </ReservedNote>
      )}
      {error ? (
        <p className="selectable rounded-md bg-danger-soft px-3 py-2 text-[13px] text-danger-ink">
          {error}
        </p>
      ) : null}
      <form
        id="task-form"
        onSubmit={(event) => void submit(event)}
        className="grid items-start gap-4 lg:grid-cols-[minmax(0,1fr)_300px]"
        noValidate
      >
        <fieldset
          disabled={!rights.operate}
          aria-describedby={rights.operate ? undefined : 'task-reserved'}
          className="flex min-w-0 flex-col gap-4"
        >
          <WhatCard form={form} change={change} />
          <ModeCard form={form} change={change} />
          <WhenCard form={form} change={change} />
          <FiltersCard form={form} change={change} onOwnFilters={onOwnFilters} />
        </fieldset>
        <div className="flex min-w-0 flex-col gap-4 lg:sticky lg:top-6">
          <Card className="pb-4" role="region" aria-labelledby="summary-title">
            <CardHeader
              title="Résumé"
              titleId="summary-title"
              description="Ce que cette tâche fera une fois enregistrée."
            />
            <dl className="mx-4 mt-2 divide-y divide-line">
              <SummaryRow label="Nom">
                {form.name.trim() || <Missing>à renseigner</Missing>}
              </SummaryRow>
              <SummaryRow label="Source">
                <span className="font-mono text-xs">
                  {form.source.trim() || <Missing>à choisir</Missing>}
                </span>
              </SummaryRow>
              <SummaryRow label="Destination">
                <span className="font-mono text-xs">
                  {form.destination.trim() || <Missing>à choisir</Missing>}
                </span>
              </SummaryRow>
              <SummaryRow label="Mode">{BACKUP_TYPE_LABELS[form.backupType]}</SummaryRow>
              <SummaryRow label="Fréquence">{longSchedule(scheduleOf(form))}</SummaryRow>
              <SummaryRow label="Surveillance">{form.watch ? 'Activée' : 'Désactivée'}</SummaryRow>
              <SummaryRow label="Filtres">
                {form.ownFilters ? 'Propres à la tâche' : 'Réglages généraux'}
              </SummaryRow>
            </dl>
            {error ? (
              <p
                role="alert"
                className="selectable mx-4 mt-3 rounded-md bg-danger-soft px-3 py-2 text-[13px] text-danger-ink"
              >
                {error}
              </p>
            ) : null}
            {rights.operate ? (
              <div className="mx-4 mt-4 flex flex-col gap-2">
                <Button
                  type="submit"
                  variant="primary"
                  className="justify-center"
                  disabled={!complete || saving}
                >
                  {submitLabel}
                </Button>
                {!complete ? (
                  <p className="text-xs text-muted">Nom, source et destination sont requis.</p>
                ) : null}
              </div>
            ) : null}
          </Card>
          <Card className="p-4">
            <h2 className="text-[15px] font-semibold">Après l'enregistrement</h2>
            <p className="mt-1 text-[13px] text-muted">
              Lancez une première sauvegarde pour vérifier que la destination est bien accessible.
              Elle deviendra la version de référence, consultable depuis l'écran Restauration.
            </p>
          </Card>
          <Button
            variant="ghost"
            className="self-start"
            onClick={() => void navigate({ to: '/taches' })}
          >
            <ArrowLeft size={14} aria-hidden />
            Retour
          </Button>
        </div>
      </form>
      <ConfirmDialog
        open={mirrorEntries !== null}
        onOpenChange={(open) => !open && setMirrorEntries(null)}
        title="La destination contient déjà des fichiers"
        description={`« ${form.destination.trim()} » contient ${entriesText(mirrorEntries ?? 0)} élément(s) qu'aucune sauvegarde de cette tâche n'y a copié(s). En mode Miroir, la première exécution les supprimera pour rendre la destination identique à la source.`}
        confirmLabel={job ? 'Enregistrer quand même' : 'Créer quand même'}
        onConfirm={() => void save()}
      />
      {job ? (
        <ConfirmDialog
          open={confirmDelete}
          onOpenChange={setConfirmDelete}
          title={`Supprimer « ${job.name} » ?`}
          description={
            <>
              La tâche et son historique sont retirés de l'application.{' '}
              <strong className="font-semibold text-ink">
                Les fichiers déjà copiés dans la destination ne sont pas touchés
              </strong>{' '}
              : ils restent disponibles sur le support.
            </>
          }
          confirmLabel="Supprimer la tâche"
          onConfirm={() => void remove()}
        />
      ) : null}
    </div>
  );
}

export function NewTaskScreen() {
  const rights = useRights();
  const navigate = useNavigate();
  useEffect(() => {
    if (!rights.operate) void navigate({ to: '/taches', replace: true });
  }, [rights.operate, navigate]);
  return rights.operate ? <TaskEditor job={null} /> : null;
}

export function EditTaskScreen() {
  const { taskId } = useParams({ from: '/taches/$taskId/modifier' });
  const { ready } = useJobs();
  const job = useJob(taskId);
  const navigate = useNavigate();
  useEffect(() => {
    if (ready && !job) void navigate({ to: '/taches', replace: true });
  }, [ready, job, navigate]);
  if (!ready || !job) {
    return (
      <div
        className="mx-auto flex max-w-[1200px] flex-col gap-4 p-6"
        aria-busy="true"
        aria-label="Chargement"
      >
        <Skeleton className="h-8 w-64" />
        <Skeleton className="h-[240px]" />
      </div>
    );
  }
  return <TaskEditor key={job.id} job={job} />;
}
