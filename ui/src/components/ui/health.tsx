import {
  CircleAlert,
  CircleCheck,
  CircleDashed,
  CircleX,
  Clock3,
  EyeOff,
  FileWarning,
  FolderX,
  HardDrive,
  Unplug,
  type LucideIcon,
} from 'lucide-react';
import { ATTENTION_LABELS } from '@/lib/labels';
import type { AttentionState } from '@/lib/types';
import { Badge, type Tone } from './badge';

// One colour and one icon per health state, the same on every screen.
export const HEALTH: Record<AttentionState, { tone: Tone; icon: LucideIcon }> = {
  healthy: { tone: 'success', icon: CircleCheck },
  never_run: { tone: 'accent', icon: CircleDashed },
  stale: { tone: 'warning', icon: Clock3 },
  failed: { tone: 'danger', icon: CircleX },
  unavailable: { tone: 'stale', icon: Unplug },
  incomplete: { tone: 'warning', icon: CircleAlert },
  watch_incomplete: { tone: 'warning', icon: EyeOff },
  mass_overwrite: { tone: 'danger', icon: FileWarning },
  nothing_saved: { tone: 'warning', icon: FolderX },
  disk_moved: { tone: 'accent', icon: HardDrive },
};

export function HealthBadge({ state }: { state: AttentionState }) {
  const { tone, icon: Icon } = HEALTH[state];
  return (
    <Badge tone={tone}>
      <Icon size={12} aria-hidden />
      {ATTENTION_LABELS[state]}
    </Badge>
  );
}
