import type { ResizeEdge } from '@/lib/bridge';
import { transport } from '@/lib/bridge';

const HANDLES: { edge: ResizeEdge; className: string }[] = [
  { edge: 'north', className: 'left-2 right-2 top-0 h-1 cursor-n-resize' },
  { edge: 'south', className: 'bottom-0 left-2 right-2 h-1 cursor-s-resize' },
  { edge: 'west', className: 'bottom-2 left-0 top-2 w-1 cursor-w-resize' },
  { edge: 'east', className: 'bottom-2 right-0 top-2 w-1 cursor-e-resize' },
  { edge: 'north-west', className: 'left-0 top-0 h-2 w-2 cursor-nw-resize' },
  { edge: 'north-east', className: 'right-0 top-0 h-2 w-2 cursor-ne-resize' },
  { edge: 'south-west', className: 'bottom-0 left-0 h-2 w-2 cursor-sw-resize' },
  { edge: 'south-east', className: 'bottom-0 right-0 h-2 w-2 cursor-se-resize' },
];

// Invisible edges of the undecorated desktop window, present while it is not maximised.
export function ResizeHandles({ maximized }: { maximized: boolean }) {
  const ops = transport().window;
  if (!ops || maximized) return null;
  return (
    <>
      {HANDLES.map(({ edge, className }) => (
        <div
          key={edge}
          aria-hidden
          className={`fixed z-[60] ${className}`}
          onMouseDown={(event) => {
            if (event.button !== 0) return;
            event.preventDefault();
            void ops.startResize(edge);
          }}
        />
      ))}
    </>
  );
}
