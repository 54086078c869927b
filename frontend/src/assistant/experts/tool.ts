// The "save_expert" tool the agent calls when the user asks to keep a conversation's way of
// working, and the answers it gets. A call never distils by itself: it leaves a card, and only the
// user's click on it starts the distillation.
import type { PersonalSkill } from './api.ts';
import { displayName, ownSkills } from './model.ts';

export const EXPERT_TOOL = 'save_expert';

export const saveExpertTool = {
  type: 'function' as const,
  name: EXPERT_TOOL,
  description:
    '管理用户在 Virelo 里的「专家」。一位专家是从会话里提炼出来的一套做法，有名字和头像；以后遇到类似的活，就按这套方法做。用户明确要把这个会话里的做法存下来时（比如「存成专家」「存成我的技能」「把这套做法存下来」）用 create；要把这个会话里新的做法和纠正补进一位已有的专家时（比如「更新一下某某」「把刚才这些改进补进某某的方法里」）用 update；list 返回用户现有的专家。只在用户明确要求时调用：用户只是交代「以后都这么写」时不要自己调用。create / update 不会立刻生效：界面上会给用户一张卡片，用户点了确认，Virelo 才会把整个会话提炼成专家（名字、头像、方法都由它生成，要一两分钟，会花积分）——所以调用之后只说「请在卡片上确认」，不要说已经存好了，也不要自己在回复里再写一份方法。不要自己去写技能文件（比如用 skill-creator）：那样写出来的，用户在 Virelo 里看不到、也管不了。',
  inputSchema: {
    type: 'object',
    required: ['action'],
    properties: {
      action: { type: 'string', enum: ['create', 'update', 'list'] },
      expert: { type: 'string', description: 'update 时必填：要更新的那位专家（list 返回的 slug；写名字也认）' },
    },
  },
};

export interface ToolAnswer {
  contentItems: { type: 'inputText'; text: string }[];
  success: boolean;
}
export const toolAnswer = (text: string, success: boolean): ToolAnswer => ({ contentItems: [{ type: 'inputText', text }], success });

export const NOT_FOUND = '没找到这位专家（后台推荐的专家不能在这里改）。先用 action=list 查一下用户自己的专家。';

/** The own skill an update names: by slug, else by display name, else by trimmed title. */
export function findExpert(skills: readonly PersonalSkill[], named: string): PersonalSkill | null {
  const own = ownSkills(skills);
  const key = named.trim();
  if (key === '') return null;
  return own.find((s) => s.slug === key) ?? own.find((s) => displayName(s) === key) ?? own.find((s) => s.title.trim() === key) ?? null;
}

export interface ToolContext {
  skills: readonly PersonalSkill[];
  threadId: string;
  /** The conversation runs as a scheduled task (nobody there to confirm). */
  scheduled: boolean;
  transcriptChars: number;
}

/** What a call decides: its answer, and the card it leaves (null for none). */
export interface ToolDecision {
  answer: ToolAnswer;
  card: { action: 'create' | 'update'; slug: string | null; name: string | null } | null;
}

export function decideExpertCall(rawArgs: unknown, ctx: ToolContext): ToolDecision {
  const args = rawArgs !== null && typeof rawArgs === 'object' ? (rawArgs as Record<string, unknown>) : {};
  const fail = (text: string): ToolDecision => ({ answer: toolAnswer(text, false), card: null });
  if (args.action === 'list') {
    const experts = ownSkills(ctx.skills).map((s) => ({
      slug: s.slug,
      name: displayName(s),
      title: s.title,
      summary: s.summary || '',
      saved_from_this_conversation: s.source_thread === ctx.threadId && s.origin !== 'imported',
    }));
    return { answer: toolAnswer(JSON.stringify({ experts }), true), card: null };
  }
  if (args.action !== 'create' && args.action !== 'update') return fail('action 只能是 create / update / list。');
  if (ctx.scheduled) return fail('定时任务运行的时候不能存专家：没有人在旁边确认。');
  if (ctx.transcriptChars < 200) return fail('这个会话内容太少，提炼不出一套做法。请告诉用户先把活做完、满意了再存。');
  if (args.action === 'update') {
    const found = findExpert(ctx.skills, typeof args.expert === 'string' ? args.expert : '');
    if (!found) return fail(NOT_FOUND);
    const name = displayName(found);
    return {
      answer: toolAnswer(
        `已经给用户看了一张「更新『${name}』」的卡片：用户点了确认，Virelo 才会把这个会话里新的做法和纠正补进这位专家的方法（名字、头像不变）。请告诉用户在卡片上确认，不要说已经更新好了。`,
        true,
      ),
      card: { action: 'update', slug: found.slug, name },
    };
  }
  return {
    answer: toolAnswer(
      '已经给用户看了一张「存成专家」的卡片：用户点了确认，Virelo 才会把整个会话提炼成一位专家（起名字、画头像，要一两分钟）。请告诉用户在卡片上确认，不要说已经存好了，也不用自己再写一份方法。',
      true,
    ),
    card: { action: 'create', slug: null, name: null },
  };
}
