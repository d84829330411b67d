import { Archive, Database, Filter, MonitorCog } from 'lucide-react';
import { useEffect, useId, useState, type ReactNode } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Card, CardHeader } from '@/components/ui/card';
import { cn } from '@/components/ui/cn';
import { inputClass } from '@/components/ui/field';
import { PageHeader } from '@/components/ui/page-header';
import { ReservedNote } from '@/components/ui/reserved-note';
import { SelectField } from '@/components/ui/select-field';
import { SwitchField } from '@/components/ui/switch';
import { TextAreaField } from '@/components/ui/textarea-field';
import { api } from '@/lib/api';
import { toCommandError } from '@/lib/bridge';
import { formatCount } from '@/lib/formats';
import type { AppSettings, ScanFilter, Theme } from '@/lib/types';
import { runDueJobs } from '@/stores/backup';
import { notify } from '@/stores/messages';
import { ADMINS_ONLY, useRights } from '@/stores/rights';
import { previewTheme, saveSettings, settingsNow, useSettings } from '@/stores/settings';
import { NUMBER_SETTINGS, settleNumber, type NumberSetting } from './number-setting';

type SectionId = 'backup' | 'filters' | 'application' | 'data';

const SECTIONS: { id: SectionId; label: string; icon: typeof Archive }[] = [
  { id: 'backup', label: 'Sauvegarde', icon: Archive },
  { id: 'filters', label: 'Filtres', icon: Filter },
  { id: 'application', label: 'Application', icon: MonitorCog },
  { id: 'data', label: 'Données', icon: Database },
];

const THEMES: { value: Theme; label: string }[] = [
  { value: 'system', label: 'Suivre le système' },
  { value: 'light', label: 'Clair' },
  { value: 'dark', label: 'Sombre' },
];

// The note that tells an account other than an administrator why the settings are read-only.
const RESERVED_ID = 'settings-reserved';
const reservedFor = (changeSettings: boolean) => (changeSettings ? undefined : RESERVED_ID);

type BooleanKey = {
  [K in keyof AppSettings]: AppSettings[K] extends boolean ? K : never;
}[keyof AppSettings];

function SettingsCard({
  title,
  description,
  children,
}: {
  title: string;
  description: string;
  children: ReactNode;
}) {
  const id = useId();
  return (
    <Card aria-labelledby={id} role="region">
      <CardHeader title={title} description={description} titleId={id} />
      <div className="flex flex-col gap-4 p-4">{children}</div>
    </Card>
  );
}

// A switch bound to one field of the settings: saved at once, put back by the store on failure. A
// switch that refines another (`within`) sits indented under it and is off limits while that one
// is off.
function SettingSwitch({
  field,
  label,
  description,
  within,
}: {
  field: BooleanKey;
  label: string;
  description: string;
  within?: BooleanKey;
}) {
  const value = useSettings((state) => state.settings[field]);
  const outerOn = useSettings((state) => (within ? state.settings[within] : true));
  const { changeSettings } = useRights();
  return (
    <SwitchField
      label={label}
      description={description}
      checked={value}
      disabled={!changeSettings || !outerOn}
      describedBy={reservedFor(changeSettings)}
      className={within ? 'pl-6' : undefined}
      onCheckedChange={(checked) => void saveSettings({ [field]: checked })}
    />
  );
}

function FilterSwitch({
  field,
  label,
  description,
}: {
  field: 'skip_hidden' | 'follow_symlinks';
  label: string;
  description: string;
}) {
  const value = useSettings((state) => state.settings.filters[field]);
  const { changeSettings } = useRights();
  return (
    <SwitchField
      label={label}
      description={description}
      checked={value}
      disabled={!changeSettings}
      describedBy={reservedFor(changeSettings)}
      onCheckedChange={(checked) => {
        const filters = settingsNow().settings.filters;
        void saveSettings({ filters: { ...filters, [field]: checked } });
      }}
    />
  );
}

const runDueJobsHere = () => runDueJobs("Aucune tâche n'est due en ce moment");

function BackupSection() {
  const schedulerOn = useSettings((state) => state.settings.scheduler_enabled);
  const { operate } = useRights();
  const [running, setRunning] = useState(false);
  return (
    <>
      <SettingsCard
        title="Intégrité"
        description="Le moteur calcule une empreinte BLAKE3 de chaque fichier pour savoir ce qui a changé. Ces deux options renforcent la garantie, au prix du temps de lecture."
      >
        <SettingSwitch
          field="verify_after_write"
          label="Vérifier après écriture"
          description="Relit chaque copie et compare son empreinte à l'original. Détecte un support défaillant, double le temps d'écriture."
        />
        <SettingSwitch
          field="always_rehash"
          label="Recalculer toutes les empreintes"
          description="Ignore la taille et la date pour relire intégralement chaque fichier. Beaucoup plus lent : tout le volume source est relu à chaque exécution."
        />
      </SettingsCard>
      <SettingsCard
        title="Planification"
        description="La fréquence se règle tâche par tâche. Cet interrupteur coupe toute exécution automatique, quelle que soit la planification enregistrée."
      >
        <SettingSwitch
          field="scheduler_enabled"
          label="Exécuter les sauvegardes planifiées"
          description="Coupé, l'application n'agit plus qu'à la demande."
        />
        {operate ? (
          <div>
            <Button
              disabled={!schedulerOn || running}
              onClick={async () => {
                setRunning(true);
                await runDueJobsHere();
                setRunning(false);
              }}
            >
              Lancer les tâches dues maintenant
            </Button>
          </div>
        ) : null}
      </SettingsCard>
      <SettingsCard
        title="Notifications"
        description="Notifications du système d'exploitation, affichées même quand la fenêtre est fermée."
      >
        <SettingSwitch
          field="notify_on_success"
          label="Signaler les sauvegardes réussies"
          description="Une notification à la fin de chaque sauvegarde lancée à la main, et au retour d'une tâche qui échouait."
        />
        <SettingSwitch
          field="notify_every_success"
          within="notify_on_success"
          label="Aussi pour chaque sauvegarde automatique réussie"
          description="Sauvegardes planifiées ou déclenchées par la surveillance : une tâche horaire en envoie 24 par jour."
        />
        <SettingSwitch
          field="notify_on_failure"
          label="Signaler les échecs"
          description="Fortement recommandé : sans cela, une sauvegarde qui échoue chaque nuit peut passer inaperçue."
        />
      </SettingsCard>
    </>
  );
}

const patternText = (patterns: string[]) => patterns.join('\n');
const patternLines = (text: string) =>
  text
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line !== '');

function PatternsEditor() {
  const filters = useSettings((state) => state.settings.filters);
  const { changeSettings } = useRights();
  const [exclude, setExclude] = useState(() => patternText(filters.exclude_patterns));
  const [include, setInclude] = useState(() => patternText(filters.include_patterns));
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);

  // The lists follow the stored settings until the user edits them.
  useEffect(() => {
    if (dirty) return;
    setExclude(patternText(filters.exclude_patterns));
    setInclude(patternText(filters.include_patterns));
  }, [filters, dirty]);

  async function savePatterns() {
    setSaving(true);
    const current: ScanFilter = settingsNow().settings.filters;
    const saved = await saveSettings({
      filters: {
        ...current,
        exclude_patterns: patternLines(exclude),
        include_patterns: patternLines(include),
      },
    });
    setSaving(false);
    if (saved) setDirty(false);
  }

  return (
    <>
      <TextAreaField
        label="Exclure"
        hint="Ces motifs s'appliquent avant toute lecture : les fichiers écartés ne sont ni lus, ni hachés, ni comptés dans le volume."
        value={exclude}
        rows={5}
        disabled={!changeSettings}
        aria-describedby={reservedFor(changeSettings)}
        onChange={(event) => {
          setExclude(event.target.value);
          setDirty(true);
        }}
      />
      <TextAreaField
        label="Inclure uniquement (facultatif)"
        hint="Laissez vide pour tout sauvegarder. Les exclusions restent prioritaires sur les inclusions."
        value={include}
        rows={3}
        disabled={!changeSettings}
        aria-describedby={reservedFor(changeSettings)}
        onChange={(event) => {
          setInclude(event.target.value);
          setDirty(true);
        }}
      />
      {changeSettings ? (
        <div>
          <Button variant="primary" disabled={!dirty || saving} onClick={() => void savePatterns()}>
            Enregistrer les motifs
          </Button>
        </div>
      ) : null}
    </>
  );
}

function FiltersSection() {
  return (
    <SettingsCard
      title="Filtres par défaut"
      description="Appliqués à toutes les tâches qui n'ont pas leurs propres filtres. Un motif par ligne, au format glob. Un motif sans barre oblique s'applique à n'importe quelle profondeur, comme dans un .gitignore."
    >
      <PatternsEditor />
      <FilterSwitch
        field="skip_hidden"
        label="Ignorer les fichiers cachés"
        description="Écarte tout ce qui commence par un point. Attention : cela exclut aussi des dossiers de configuration parfois précieux."
      />
      <FilterSwitch
        field="follow_symlinks"
        label="Suivre les liens symboliques"
        description="Désactivé par défaut : un lien peut pointer hors de la source ou créer une boucle de parcours."
      />
    </SettingsCard>
  );
}

function ThemeChoice() {
  const theme = useSettings((state) => state.settings.theme);
  const { changeSettings } = useRights();
  return (
    <SelectField
      label="Thème"
      value={theme}
      options={THEMES}
      className="max-w-[260px]"
      onValueChange={(next) => {
        // Anyone may change the look of their own window; only an administrator's choice is kept.
        if (changeSettings) void saveSettings({ theme: next });
        else previewTheme(next);
      }}
    />
  );
}

function ApplicationSection() {
  return (
    <>
      <SettingsCard
        title="Apparence"
        description="Le thème est enregistré avec vos réglages : il vous suit d'un lancement à l'autre."
      >
        <ThemeChoice />
      </SettingsCard>
      <SettingsCard
        title="Fenêtre et démarrage"
        description="Une application de sauvegarde travaille surtout fenêtre fermée : la surveillance et la planification continuent depuis la zone de notification."
      >
        <SettingSwitch
          field="minimize_to_tray"
          label="Fermer la fenêtre réduit dans la zone de notification"
          description="Désactivé, fermer la fenêtre quitte l'application et arrête les sauvegardes automatiques."
        />
        <SettingSwitch
          field="start_minimized"
          label="Démarrer réduit"
          description="La fenêtre ne s'ouvre pas au lancement ; l'icône reste accessible dans la zone de notification."
        />
        <SettingSwitch
          field="confirm_quit_while_running"
          label="Demander confirmation avant de quitter pendant une sauvegarde"
          description="Évite d'interrompre une copie en cours par mégarde."
        />
      </SettingsCard>
    </>
  );
}

// Saved when left or on Enter, rounded and brought into range; a non-number puts the old value back.
function NumberSettingField({ setting }: { setting: NumberSetting }) {
  const value = useSettings((state) => state.settings[setting.key]);
  const { changeSettings } = useRights();
  const [text, setText] = useState(String(value));
  const id = useId();

  useEffect(() => setText(String(value)), [value]);

  function commit() {
    const next = settleNumber(text, value, setting);
    setText(String(next));
    if (next !== value) void saveSettings({ [setting.key]: next });
  }

  return (
    <div className="flex min-w-0 flex-col gap-1.5">
      <label htmlFor={id} className="text-[13px] font-medium">
        {setting.label}
      </label>
      <input
        id={id}
        value={text}
        inputMode="numeric"
        autoComplete="off"
        disabled={!changeSettings}
        aria-describedby={[`${id}-hint`, reservedFor(changeSettings) ?? ''].join(' ').trim()}
        className={cn(inputClass, 'tabular max-w-[160px] disabled:opacity-60')}
        onChange={(event) => setText(event.target.value)}
        onBlur={commit}
        onKeyDown={(event) => {
          if (event.key === 'Enter') commit();
        }}
      />
      <p id={`${id}-hint`} className="text-xs text-muted">
        {setting.hint}
      </p>
    </div>
  );
}

async function runMaintenance() {
  try {
    const result = await api.runMaintenance();
    const deleted = Number(result.logs_deleted ?? 0);
    if (deleted > 0) {
      const compacted = result.database_compacted === true ? ', base compactée' : '';
      notify.success(
        'Maintenance terminée',
        `${formatCount(deleted)} ligne(s) de journal purgée(s)${compacted}`,
      );
    } else {
      notify.info('Maintenance terminée', 'Rien à purger : la base est déjà propre.');
    }
  } catch (thrown) {
    notify.error('Maintenance impossible', toCommandError(thrown).message);
  }
}

function DataSection() {
  const info = useSettings((state) => state.info);
  const { operate } = useRights();
  const [working, setWorking] = useState(false);
  return (
    <>
      <SettingsCard
        title="Conservation"
        description="Chaque sauvegarde enregistre l'état complet de la source. Sans purge, ces données grossissent indéfiniment."
      >
        <div className="grid gap-4 [grid-template-columns:repeat(auto-fit,minmax(190px,1fr))]">
          {NUMBER_SETTINGS.map((setting) => (
            <NumberSettingField key={setting.key} setting={setting} />
          ))}
        </div>
        <SettingSwitch
          field="keep_versions"
          label="Conserver les versions remplacées"
          description="Quand une sauvegarde remplace ou supprime un fichier, l'ancienne version reste dans un dossier caché du support tant qu'un point de restauration la mentionne. Désactivé, la destination ne contient que la dernière copie de chaque fichier."
        />
      </SettingsCard>
      <SettingsCard
        title="Maintenance"
        description="Purge le journal selon la conservation réglée ci-dessus, puis récupère l'espace libéré dans le fichier de base."
      >
        {operate ? (
          <div>
            <Button
              disabled={working}
              onClick={async () => {
                setWorking(true);
                await runMaintenance();
                setWorking(false);
              }}
            >
              Lancer la maintenance
            </Button>
          </div>
        ) : null}
        <div className="flex flex-col gap-1">
          <p className="text-[13px] font-medium">Base de données locale</p>
          <p className="text-xs text-muted">
            Ce fichier contient vos tâches, votre historique et vos catalogues — pas vos fichiers
            sauvegardés, qui restent sur leurs destinations.
          </p>
          <p className="selectable break-all rounded-md bg-sunken px-2 py-1.5 font-mono text-xs">
            {info?.database_path ?? '—'}
          </p>
        </div>
        {info ? (
          <div>
            <Badge>{`Version ${info.version}`}</Badge>
          </div>
        ) : null}
      </SettingsCard>
    </>
  );
}

export function SettingsScreen() {
  const { changeSettings } = useRights();
  const [section, setSection] = useState<SectionId>('backup');
  const current = SECTIONS.find((candidate) => candidate.id === section)!;
  return (
    <div className="mx-auto flex h-full max-w-[1100px] flex-col gap-4 p-6">
      <PageHeader
        title="Réglages"
        description="Chaque réglage ci-dessous est réellement appliqué par le moteur de sauvegarde ou par la fenêtre. Aucun n'est décoratif."
      />
      {changeSettings ? null : (
        <ReservedNote id={RESERVED_ID} title={ADMINS_ONLY}>
          vous pouvez consulter les réglages ; seul un administrateur peut les modifier. Le thème
          choisi ici ne vaut que pour cette fenêtre.
        </ReservedNote>
      )}
      <div className="flex min-h-0 flex-1 gap-5">
        <nav aria-label="Sections des réglages" className="w-[168px] shrink-0">
          <ul className="flex flex-col gap-0.5">
            {SECTIONS.map(({ id, label, icon: Icon }) => (
              <li key={id}>
                <button
                  type="button"
                  aria-current={id === section ? 'page' : undefined}
                  onClick={() => setSection(id)}
                  className={cn(
                    'flex h-8 w-full items-center gap-2 rounded-md px-2 text-left text-[13px]',
                    id === section
                      ? 'bg-accent-soft font-medium text-accent-ink'
                      : 'hover:bg-ink/5',
                  )}
                >
                  <Icon size={15} aria-hidden />
                  {label}
                </button>
              </li>
            ))}
          </ul>
        </nav>
        <section
          aria-label={current.label}
          // With every control disabled, the keyboard still needs a way to scroll the section.
          tabIndex={changeSettings ? undefined : 0}
          className="flex min-h-0 min-w-0 flex-1 flex-col gap-4 overflow-y-auto pb-2 pr-1"
        >
          {section === 'backup' ? <BackupSection /> : null}
          {section === 'filters' ? <FiltersSection /> : null}
          {section === 'application' ? <ApplicationSection /> : null}
          {section === 'data' ? <DataSection /> : null}
        </section>
      </div>
    </div>
  );
}
