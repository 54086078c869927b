// Screens the first window does not show travel in a script file of their own, fetched after the
// first paint: the page's start then parses and runs only what it shows. Once the file is in, a
// screen renders at once, as if it had been in the first file; before that, it renders nothing and
// appears when the file arrives.
import { useEffect, useState, type ReactNode } from 'react';

export interface Deferred<M> {
  /** The module once loaded, or null. */
  loaded(): M | null;
  /** Loads the module (once); resolves with it. */
  load(): Promise<M>;
}

export function deferred<M>(importer: () => Promise<M>): Deferred<M> {
  let module: M | null = null;
  let loading: Promise<M> | null = null;
  return {
    loaded: () => module,
    load() {
      loading ??= importer().then(
        (m) => (module = m),
        (err: unknown) => {
          // A failed fetch is tried again on the next use, not remembered.
          loading = null;
          throw err;
        },
      );
      return loading;
    },
  };
}

/** The module once loaded, else null; loads it on first use and renders again when it arrives. */
export function useDeferred<M>(module: Deferred<M>): M | null {
  const [, setArrived] = useState(0);
  const m = module.loaded();
  useEffect(() => {
    if (m !== null) return;
    let live = true;
    module.load().then(
      () => live && setArrived((n) => n + 1),
      () => console.warn('a part of the page could not be loaded'),
    );
    return () => {
      live = false;
    };
  }, [m, module]);
  return m;
}

/** Renders `render(module)` once the module is loaded, loading it on first use. */
export function WhenLoaded<M>({ module, render }: { module: Deferred<M>; render: (m: M) => ReactNode }) {
  const m = useDeferred(module);
  return m === null ? null : <>{render(m)}</>;
}

/** Loads the module when the page has nothing else to do, so that its first use is immediate. */
export function preloadWhenIdle<M>(module: Deferred<M>, delayMs = 1000): () => void {
  const timer = setTimeout(() => void module.load().catch(() => {}), delayMs);
  return () => clearTimeout(timer);
}
