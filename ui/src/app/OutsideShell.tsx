import { MonitorSmartphone } from 'lucide-react';
import { Card } from '@/components/ui/card';

export function OutsideShell() {
  return (
    <main className="flex h-full items-center justify-center overflow-auto p-6">
      <Card className="flex w-full max-w-[520px] flex-col gap-3 p-6">
        <MonitorSmartphone size={28} aria-hidden className="text-accent-ink" />
        <h1 className="text-xl font-semibold">Ouvrez l&apos;application desktop</h1>
        <p>
          Cette interface a besoin du moteur de sauvegarde local. Dans un navigateur, elle n&apos;a
          accès ni à vos dossiers, ni à vos disques, ni à la base de données.
        </p>
        <p className="text-[13px] text-muted">
          Aucune donnée de démonstration n&apos;est affichée : ce que vous voyez dans
          l&apos;application est toujours l&apos;état réel de vos sauvegardes.
        </p>
      </Card>
    </main>
  );
}
