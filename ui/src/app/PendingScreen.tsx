import { PageHeader } from '@/components/ui/page-header';

// The screens that come later show their header only.
export function PendingScreen({ title }: { title: string }) {
  return (
    <div className="mx-auto flex max-w-[1200px] flex-col gap-4 p-6">
      <PageHeader title={title} />
    </div>
  );
}
