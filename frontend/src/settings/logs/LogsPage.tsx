import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { copyText } from '../../lib/clipboard.ts';
import { errorText } from '../../lib/errors.ts';
import type { ShowToast } from '../../lib/toast.tsx';
import { getLogs, revealLogs } from '../api.ts';

export const LOG_POLL_MS = 2000;

function sameLines(a: string[], b: string[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = a.length - 1; i >= 0; i--) if (a[i] !== b[i]) return false;
  return true;
}

function scrollToEnd(el: HTMLElement | null) {
  if (el) el.scrollTop = el.scrollHeight;
}

export function LogsPage({ showToast }: { showToast: ShowToast }) {
  const [lines, setLines] = useState<string[]>([]);
  const linesRef = useRef(lines);
  const area = useRef<HTMLPreElement>(null);

  useEffect(() => {
    let live = true;
    let timer = 0;
    const load = async () => {
      try {
        const reply = await getLogs();
        if (!live) return;
        const next = Array.isArray(reply) ? reply.map(String) : [];
        // An unchanged log is not rendered again, only scrolled: the page then costs next to
        // nothing while it stays open on a quiet log.
        if (sameLines(linesRef.current, next)) scrollToEnd(area.current);
        else {
          linesRef.current = next;
          setLines(next);
        }
      } catch {
        // A failed poll keeps the last lines.
      }
      if (live) timer = window.setTimeout(load, LOG_POLL_MS);
    };
    void load();
    return () => {
      live = false;
      window.clearTimeout(timer);
    };
  }, []);

  useLayoutEffect(() => scrollToEnd(area.current), [lines]);

  const text = useMemo(() => lines.join('\n'), [lines]);

  const copy = async () => {
    showToast((await copyText(text)) ? '日志已复制' : '复制失败，可在日志目录中取文件');
  };
  const reveal = async () => {
    try {
      await revealLogs();
    } catch (e) {
      showToast(errorText(e));
    }
  };

  return (
    <div className="logs-page">
      <div className="logs-head">
        <span className="logs-count">{lines.length} 行</span>
        <button type="button" className="link" disabled={lines.length === 0} onClick={() => void copy()}>
          复制
        </button>
        <button type="button" className="link" onClick={() => void reveal()}>
          打开目录
        </button>
      </div>
      <pre className="logs" ref={area}>
        {lines.length > 0 ? text : '暂无日志'}
      </pre>
    </div>
  );
}
