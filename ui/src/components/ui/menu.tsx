import * as Menu from '@radix-ui/react-dropdown-menu';
import { Check } from 'lucide-react';
import type { ReactNode } from 'react';
import { cn } from './cn';

export const MenuRoot = Menu.Root;
export const MenuTrigger = Menu.Trigger;

export function MenuContent({
  children,
  align = 'start',
  label,
}: {
  children: ReactNode;
  align?: 'start' | 'end';
  label?: string;
}) {
  return (
    <Menu.Portal>
      <Menu.Content
        align={align}
        sideOffset={4}
        aria-label={label}
        className="z-50 min-w-[220px] rounded-lg border border-line bg-raised p-1 shadow-lg"
      >
        {children}
      </Menu.Content>
    </Menu.Portal>
  );
}

const itemClass =
  'flex h-8 cursor-default select-none items-center gap-2 rounded-md px-2 text-[13px] outline-none ' +
  'data-[highlighted]:bg-accent-soft data-[disabled]:opacity-50';

export function MenuItem({
  children,
  onSelect,
  shortcut,
  icon,
  disabled,
}: {
  children: ReactNode;
  onSelect(): void;
  shortcut?: string;
  icon?: ReactNode;
  disabled?: boolean;
}) {
  return (
    <Menu.Item className={itemClass} onSelect={onSelect} disabled={disabled}>
      <span className="flex w-4 justify-center text-muted">{icon}</span>
      <span className="flex-1">{children}</span>
      {shortcut ? <span className="text-xs text-muted">{shortcut}</span> : null}
    </Menu.Item>
  );
}

export function MenuRadioGroup({
  value,
  onValueChange,
  children,
}: {
  value: string;
  onValueChange(value: string): void;
  children: ReactNode;
}) {
  return (
    <Menu.RadioGroup value={value} onValueChange={onValueChange}>
      {children}
    </Menu.RadioGroup>
  );
}

export function MenuRadioItem({ value, children }: { value: string; children: ReactNode }) {
  return (
    <Menu.RadioItem value={value} className={itemClass}>
      <span className="flex w-4 justify-center">
        <Menu.ItemIndicator>
          <Check size={14} aria-hidden />
        </Menu.ItemIndicator>
      </span>
      <span className="flex-1">{children}</span>
    </Menu.RadioItem>
  );
}

export function MenuSeparator() {
  return <Menu.Separator className="my-1 h-px bg-line" />;
}

export function MenuLabel({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <Menu.Label className={cn('px-2 py-1.5 text-xs text-muted', className)}>{children}</Menu.Label>
  );
}
