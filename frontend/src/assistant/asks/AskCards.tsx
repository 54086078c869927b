import { useState, type ReactNode } from 'react';
import { Icon, type IconName } from '../../lib/icons.tsx';
import type { ShowToast } from '../../lib/toast.tsx';
import { describeCommand, descriptionText, serverLabel, toolLabel } from '../chat/labels.ts';
import { ACCEPT, DECLINE, toolKey } from '../asks.ts';
import type { AskRecord, AssistantSnapshot, AssistantStore, QrEntry } from '../types.ts';
import { ChoiceCard } from './ChoiceCard.tsx';
import { ElicitationHelperCard, helperNeeded } from './ElicitationCards.tsx';
import { PublishCard } from '../sites/views.tsx';
import './asks.css';

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const obj = (v: unknown): Record<string, unknown> =>
  v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

/** The server and tool of an elicitation whose message names the tool it is about. */
function elicitationTool(params: Record<string, unknown>): { server: string; tool: string } | null {
  const key = toolKey(params);
  if (key === null) return null;
  const server = str(params.serverName);
  return { server, tool: key.slice(server.length + 1) };
}

/** The fatigue line shows in mode "ask" once this conversation has answered two command cards. */
export function showsFatigue(mode: string, approvals: number): boolean {
  return mode === 'ask' && approvals >= 2;
}

interface CardProps {
  qr: Record<string, QrEntry>;
  ask: AskRecord;
  store: AssistantStore;
  snap: AssistantSnapshot;
  approvals: number;
  showToast: ShowToast;
}

interface ButtonSpec {
  label: string;
  result?: unknown;
  run?: () => void;
  title?: string;
  primary?: boolean;
  disabled?: boolean;
}

function Card({
  icon,
  title,
  children,
  buttons,
  below,
  onAnswer,
}: {
  icon: IconName;
  title: ReactNode;
  children?: ReactNode;
  buttons: ButtonSpec[];
  below?: ReactNode;
  onAnswer: (result: unknown) => void;
}) {
  // An answer is written once; the card goes with its ask.
  const [done, setDone] = useState(false);
  return (
    <div className="ask-card" role="group">
      <div className="ask-title">
        <Icon name={icon} size={15} />
        <span>{title}</span>
      </div>
      {children && <div className="ask-body">{children}</div>}
      <div className="ask-buttons">
        {buttons.map((b) => (
          <button
            key={b.label}
            type="button"
            className={b.primary ? 'btn primary' : 'btn'}
            title={b.title}
            disabled={done || b.disabled}
            onClick={() => {
              setDone(true);
              if (b.run) b.run();
              else onAnswer(b.result);
            }}
          >
            {b.label}
          </button>
        ))}
      </div>
      {below}
    </div>
  );
}

function Fold({ summary, open, children }: { summary: string; open: boolean; children: ReactNode }) {
  return (
    <details className="ask-fold" open={open}>
      <summary>{summary}</summary>
      {children}
    </details>
  );
}

const json = (v: unknown, indent: number) => JSON.stringify(v, null, indent) ?? String(v);

function CommandCard({ ask, store, snap, approvals }: CardProps) {
  const p = ask.params;
  const command = Array.isArray(p.command) ? p.command.map(String).join(' ') : str(p.command);
  const debug = snap.debug;
  const title = debug ? '允许执行这条命令？' : `助手想${descriptionText(describeCommand(command))}，允许吗？`;
  return (
    <Card
      icon="warning"
      title={title}
      onAnswer={(r) => store.answer(ask, r)}
      buttons={[
        { label: '允许', result: { decision: 'accept' }, primary: true },
        { label: '这条不用再问', title: '之后再遇到一模一样的命令就不问了；换一条命令还是会问', result: { decision: 'acceptForSession' } },
        { label: '拒绝', result: { decision: 'decline' } },
      ]}
      below={
        showsFatigue(snap.mode, approvals) && (
          <div className="ask-fatigue">
            老是问你？这个会话里已经问了 {approvals} 次。
            <button type="button" className="link" onClick={() => store.setMode('auto')}>
              改成「帮我批准」
            </button>
            ，接下来由它自己判断，拿不准的才问你。
          </div>
        )
      }
    >
      {str(p.reason) && <div className="ask-reason">{str(p.reason)}</div>}
      {debug ? (
        <>
          <pre className="ask-code selectable">{command}</pre>
          {str(p.cwd) && <div className="ask-meta">目录：{str(p.cwd)}</div>}
        </>
      ) : (
        <Fold summary="查看具体命令" open={false}>
          <pre className="ask-code selectable">{command}</pre>
        </Fold>
      )}
    </Card>
  );
}

function FileCard({ ask, store, snap }: CardProps) {
  const p = ask.params;
  const root = str(p.grantRoot);
  const last = root.replace(/[/\\]+$/, '').split(/[/\\]/).pop() || root;
  return (
    <Card
      icon="file"
      title={snap.debug ? '允许修改文件？' : '助手想修改文件，允许吗？'}
      onAnswer={(r) => store.answer(ask, r)}
      buttons={[
        { label: '允许', result: { decision: 'accept' }, primary: true },
        { label: '本次会话都允许', result: { decision: 'acceptForSession' } },
        { label: '拒绝', result: { decision: 'decline' } },
      ]}
    >
      {str(p.reason) && <div className="ask-reason">{str(p.reason)}</div>}
      {root && <div className="ask-meta">{snap.debug ? `将获得对 ${root} 的写入权限` : `涉及文件夹：${last}`}</div>}
    </Card>
  );
}

function PermissionsCard({ ask, store, snap }: CardProps) {
  const p = ask.params;
  return (
    <Card
      icon="shield"
      title={snap.debug ? '需要额外权限' : '助手需要更多权限，允许吗？'}
      onAnswer={(r) => store.answer(ask, r)}
      buttons={[
        { label: '本轮允许', result: { permissions: p.permissions, scope: 'turn' }, primary: true },
        { label: '本次会话允许', result: { permissions: p.permissions, scope: 'session' } },
        { label: '拒绝', result: { permissions: {}, scope: 'turn' } },
      ]}
    >
      {str(p.reason) && <div className="ask-reason">{str(p.reason)}</div>}
      <Fold summary="查看详情" open={snap.debug}>
        <pre className="ask-code selectable">{json(p.permissions, 2)}</pre>
      </Fold>
    </Card>
  );
}

function serverPhrase(server: string): string {
  if (server === 'playwright') return '用浏览器';
  if (server === 'computer') return '在桌面上';
  return `用「${serverLabel(server)}」`;
}

function ElicitationCard(props: CardProps) {
  const { ask, store, snap } = props;
  const p = ask.params;
  if (helperNeeded(p)) return <ElicitationHelperCard ask={ask} store={store} qr={props.qr} />;
  const tool = elicitationTool(p);
  if (tool) {
    return (
      <Card
        icon="shield"
        title={`允许助手${serverPhrase(tool.server)}${toolLabel(tool.tool)}？`}
        onAnswer={(r) => store.answer(ask, r)}
        buttons={[
          { label: '允许', result: ACCEPT, primary: true },
          { label: '本次会话都允许', run: () => store.allowToolForSession(ask) },
          { label: '拒绝', result: DECLINE },
        ]}
      >
        {snap.debug && <div className="ask-meta">工具：{tool.tool}</div>}
      </Card>
    );
  }
  return (
    <Card
      icon="shield"
      title={`${serverLabel(str(p.serverName))} 需要确认`}
      onAnswer={(r) => store.answer(ask, r)}
      buttons={[
        { label: '允许', result: ACCEPT, primary: true },
        { label: '拒绝', result: DECLINE },
      ]}
    >
      {str(p.message) && <div className="ask-reason selectable">{str(p.message)}</div>}
    </Card>
  );
}

interface Question {
  id: string;
  header: string;
  question: string;
  options: { label: string; description: string }[];
}

function QuestionCard({ ask, store }: CardProps) {
  const questions: Question[] = (Array.isArray(ask.params.questions) ? ask.params.questions : []).map((q) => {
    const o = obj(q);
    return {
      id: str(o.id),
      header: str(o.header),
      question: str(o.question),
      options: (Array.isArray(o.options) ? o.options : []).map((x) => ({ label: str(obj(x).label), description: str(obj(x).description) })),
    };
  });
  const [values, setValues] = useState<Record<string, string>>({});
  const set = (id: string, v: string) => setValues((old) => ({ ...old, [id]: v }));
  const answers = Object.fromEntries(questions.map((q) => [q.id, { answers: [values[q.id] ?? ''] }]));
  return (
    <Card icon="chat" title="助手想问你" onAnswer={(r) => store.answer(ask, r)} buttons={[{ label: '回答', result: { answers }, primary: true }]}>
      {questions.map((q) => (
        <div key={q.id} className="ask-question">
          {q.header && <div className="ask-chip">{q.header}</div>}
          <div className="ask-q">{q.question}</div>
          {q.options.length ? (
            <div className="ask-options">
              {q.options.map((o) => (
                <button
                  key={o.label}
                  type="button"
                  className={values[q.id] === o.label ? 'ask-option on' : 'ask-option'}
                  aria-pressed={values[q.id] === o.label}
                  title={o.description || undefined}
                  onClick={() => set(q.id, o.label)}
                >
                  {o.label}
                </button>
              ))}
            </div>
          ) : (
            <input className="ask-input" spellCheck={false} value={values[q.id] ?? ''} onChange={(e) => set(q.id, e.currentTarget.value)} />
          )}
        </div>
      ))}
    </Card>
  );
}

function OlderCard({ ask, store, snap }: CardProps) {
  const p = ask.params;
  const command = ask.method === 'execCommandApproval';
  const title = snap.debug ? (command ? '允许执行命令？' : '允许修改文件？') : command ? '助手想运行命令，允许吗？' : '助手想修改文件，允许吗？';
  const body = p.command ?? p.changes ?? p;
  return (
    <Card
      icon="warning"
      title={title}
      onAnswer={(r) => store.answer(ask, r)}
      buttons={[
        { label: '允许', result: { decision: 'approved' }, primary: true },
        { label: '拒绝', result: { decision: { denied: { rejection: '用户拒绝' } } } },
      ]}
    >
      <Fold summary="查看详情" open={snap.debug}>
        <pre className="ask-code selectable">{json(body, 1)}</pre>
      </Fold>
    </Card>
  );
}

function OtherCard({ ask, store }: CardProps) {
  return (
    <Card icon="info" title={ask.method} onAnswer={(r) => store.answer(ask, r)} buttons={[{ label: '关闭', result: {} }]}>
      <pre className="ask-code selectable">{json(ask.params, 1)}</pre>
    </Card>
  );
}

function AskCard(props: CardProps) {
  switch (props.ask.method) {
    case 'item/commandExecution/requestApproval':
      return <CommandCard {...props} />;
    case 'item/fileChange/requestApproval':
      return <FileCard {...props} />;
    case 'item/permissions/requestApproval':
      return <PermissionsCard {...props} />;
    case 'mcpServer/elicitation/request':
      return <ElicitationCard {...props} />;
    case 'item/tool/requestUserInput':
      return <QuestionCard {...props} />;
    case 'item/tool/call':
      return <ToolCallCard {...props} />;
    case 'execCommandApproval':
    case 'applyPatchApproval':
      return <OlderCard {...props} />;
    default:
      return <OtherCard {...props} />;
  }
}

function ToolCallCard(props: CardProps) {
  if (props.ask.params.tool === 'ask_user') return <ChoiceCard ask={props.ask} store={props.store} />;
  if (props.ask.params.tool === 'publish_web') return <PublishCard ask={props.ask} store={props.store} showToast={props.showToast} />;
  return <OtherCard {...props} />;
}

export interface AskCardsProps {
  store: AssistantStore;
  snap: AssistantSnapshot;
  asks: AskRecord[];
  approvals: number;
  /** The latest QR pictures of the conversation's helpers, by ask id. */
  qr?: Record<string, QrEntry>;
  showToast: ShowToast;
}

/** The waiting asks of the conversation, in arrival order, under the transcript. */
const NO_QR: Record<string, QrEntry> = {};

export function AskCards({ store, snap, asks, approvals, qr = NO_QR, showToast }: AskCardsProps) {
  if (asks.length === 0) return null;
  return (
    <div className="ask-cards">
      {asks.map((ask) => (
        <AskCard key={ask.key} ask={ask} store={store} snap={snap} approvals={approvals} qr={qr} showToast={showToast} />
      ))}
    </div>
  );
}
