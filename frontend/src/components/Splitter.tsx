import { useRef } from "preact/hooks";

const kStep = 16;

// A vertical separator that resizes the panel before it: dragged with the pointer, or moved
// with the arrow keys (Shift for larger steps), Home and End when it has the focus.
export function Splitter(props: {
  value: number;
  min: number;
  max: number;
  label: string;
  controls: string;
  onChange: (value: number) => void;
}) {
  const drag = useRef<{ x: number; start: number } | null>(null);
  const { value, min, max, onChange } = props;
  return (
    <div
      class="splitter"
      role="separator"
      tabIndex={0}
      aria-orientation="vertical"
      aria-label={props.label}
      aria-controls={props.controls}
      aria-valuenow={value}
      aria-valuemin={min}
      aria-valuemax={max}
      onKeyDown={(e) => {
        const step = e.shiftKey ? kStep * 4 : kStep;
        const next =
          e.key === "ArrowLeft" ? value - step
          : e.key === "ArrowRight" ? value + step
          : e.key === "Home" ? min
          : e.key === "End" ? max
          : null;
        if (next === null) return;
        e.preventDefault();
        onChange(Math.min(max, Math.max(min, next)));
      }}
      onPointerDown={(e) => {
        drag.current = { x: e.clientX, start: value };
        (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
      }}
      onPointerMove={(e) => {
        if (!drag.current) return;
        onChange(Math.min(max, Math.max(min, drag.current.start + e.clientX - drag.current.x)));
      }}
      onPointerUp={() => {
        drag.current = null;
      }}
      onPointerCancel={() => {
        drag.current = null;
      }}
    />
  );
}
