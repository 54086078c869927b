import { useCallback, useEffect, useRef, useState } from 'react';
import { copyText } from '../../lib/clipboard.ts';
import { errorText } from '../../lib/errors.ts';
import type { ShowToast } from '../../lib/toast.tsx';
import { runDiagnostics } from '../api.ts';
import { DiagMark, markLevel } from '../../lib/blocks.tsx';
import { countLine, groupItems, reportText, type HealthReport } from './report.ts';

export function DiagnosePage({ showToast }: { showToast: ShowToast }) {
  const [report, setReport] = useState<HealthReport | null>(null);
  const [running, setRunning] = useState(false);
  const toastRef = useRef(showToast);
  toastRef.current = showToast;
  const live = useRef(true);

  const run = useCallback(async () => {
    setRunning(true);
    try {
      const reply = (await runDiagnostics()) as HealthReport;
      if (live.current) setReport(reply);
    } catch (e) {
      // The previous report stays on screen.
      toastRef.current(errorText(e));
    } finally {
      if (live.current) setRunning(false);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void run();
    return () => {
      live.current = false;
    };
  }, [run]);

  const copy = async () => {
    if (!report) return;
    showToast((await copyText(reportText(report))) ? '体检报告已复制' : '复制失败');
  };

  return (
    <div className="diag">
      <div className="diag-head">
        <span className="diag-head-title">检测结果</span>
        <button type="button" className="icon-btn" title="重新检测" aria-label="重新检测" disabled={running} onClick={() => void run()}>
          ⟳
        </button>
      </div>
      {running && !report && <div className="diag-wait">正在检测，约需 20 秒…</div>}
      {report && (
        <>
          <div className={`diag-verdict ${markLevel(report.overall)}`}>
            <DiagMark level={report.overall} />
            <div className="diag-verdict-text">
              <div className="diag-summary">{report.summary}</div>
              <div className="diag-count">
                {countLine(report)}
                {running && ' · 正在重新检测…'}
              </div>
            </div>
            <button type="button" className="link" onClick={() => void copy()}>
              复制
            </button>
          </div>
          {groupItems(report.items).map((g) => (
            <div className="diag-card" key={g.group}>
              <div className="diag-card-title">{g.group}</div>
              {g.items.map((item, i) => (
                <div className="diag-item" key={i}>
                  <DiagMark level={item.level} />
                  <div className="diag-item-text">
                    <div className="diag-item-label">{item.label}</div>
                    <div className="diag-item-detail">{item.detail}</div>
                    {item.hint && <div className="diag-item-hint">{item.hint}</div>}
                  </div>
                </div>
              ))}
            </div>
          ))}
          {(report.routes?.length ?? 0) > 0 && (
            <div className="diag-card">
              <div className="diag-card-title">分流抽样（读的是内核自己的判定，和你的出口在哪无关）</div>
              {report.routes!.map((r, i) => (
                <div className="diag-route" key={i}>
                  <span className={r.ok ? 'diag-route-mark ok' : 'diag-route-mark warn'}>{r.ok ? '✓' : '!'}</span>
                  <span className="diag-route-host" title={r.rule}>
                    {r.host}
                  </span>
                  <span className="diag-route-actual">{r.ok ? r.actual : `${r.actual}（预期${r.expect}）`}</span>
                </div>
              ))}
            </div>
          )}
          {(report.nodes?.length ?? 0) > 0 && (
            <div className="diag-card">
              <div className="diag-card-title">线路延迟</div>
              {report.nodes!.map((n, i) => (
                <div className="diag-node" key={i}>
                  <span className="diag-node-name">{n.name}</span>
                  {n.delay === null ? <span className="diag-node-delay down">不可用</span> : <span className="diag-node-delay">{n.delay} ms</span>}
                </div>
              ))}
            </div>
          )}
        </>
      )}
    </div>
  );
}
