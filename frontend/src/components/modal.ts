import { useEffect, useRef } from "preact/hooks";

// A <dialog> shown as a modal while `open` holds and closed when it no longer does.
export function useModal(open: boolean) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (open && !d.open) d.showModal();
    if (!open && d.open) d.close();
  }, [open]);
  return ref;
}
