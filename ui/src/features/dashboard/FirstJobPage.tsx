import { useNavigate } from '@tanstack/react-router';
import { CalendarClock, FolderOpen, HardDrive, ShieldPlus } from 'lucide-react';
import type { ReactNode } from 'react';
import { Button } from '@/components/ui/button';
import { Card } from '@/components/ui/card';
import { PageHeader } from '@/components/ui/page-header';
import { useRights } from '@/stores/rights';

function Step({
  index,
  icon,
  title,
  text,
}: {
  index: number;
  icon: ReactNode;
  title: string;
  text: string;
}) {
  return (
    <li className="flex items-start gap-3 rounded-lg border border-line bg-surface p-3">
      <span className="flex h-8 w-8 shrink-0 items-center justify-center rounded-lg bg-accent-soft text-accent-ink">
        {icon}
      </span>
      <div className="min-w-0">
        <p className="font-semibold">
          <span className="tabular text-muted">{index}. </span>
          {title}
        </p>
        <p className="text-[13px] text-muted">{text}</p>
      </div>
    </li>
  );
}

export function FirstJobPage() {
  const navigate = useNavigate();
  const rights = useRights();
  return (
    <div className="mx-auto flex max-w-[900px] flex-col gap-5 p-6">
      <PageHeader
        title="Protégez un premier dossier"
        description="Trois informations suffisent : ce que vous voulez protéger, où le copier, et à quelle fréquence."
      />
      <Card className="flex flex-col items-center gap-3 px-6 py-8 text-center">
        <ShieldPlus size={32} aria-hidden className="text-accent-ink" />
        <h2 className="text-base font-semibold">Aucune tâche pour l&apos;instant</h2>
        <p className="max-w-[520px] text-muted">
          Une tâche associe un dossier source à une destination. Elle peut ensuite partir toute
          seule, ou à la demande.
        </p>
        <ol className="mt-2 grid w-full gap-3 text-left [grid-template-columns:repeat(auto-fit,minmax(190px,1fr))]">
          <Step
            index={1}
            icon={<FolderOpen size={16} aria-hidden />}
            title="La source"
            text="Le dossier à protéger"
          />
          <Step
            index={2}
            icon={<HardDrive size={16} aria-hidden />}
            title="La destination"
            text="Disque externe ou partage réseau"
          />
          <Step
            index={3}
            icon={<CalendarClock size={16} aria-hidden />}
            title="La fréquence"
            text="Manuelle, ou automatique"
          />
        </ol>
        {rights.operate ? (
          <Button
            variant="primary"
            className="mt-2"
            onClick={() => void navigate({ to: '/taches/nouvelle' })}
          >
            Créer ma première tâche
          </Button>
        ) : null}
      </Card>
    </div>
  );
}
