// The skill and expert commands: thin wrappers over the bridge's `invoke`, each returning the
// command's promise unchanged, beside the shapes of their replies.
import { invoke, listen, type EventHandler } from '../../lib/bridge.ts';

/** One skill as the skill list reports it. */
export interface PersonalSkill {
  slug: string;
  title: string;
  name: string;
  look: string;
  summary: string;
  triggers: string[];
  source_thread: string;
  created: string;
  path: string;
  avatar: string | null;
  origin: string;
  from_user: string;
  remote_id?: string;
  avatar_mtime: number;
  updated: string;
  share_code: string;
  share_expires: string;
  submitted: boolean;
}

/** The answer of a share-code issue. */
export interface ShareCodeReply {
  code: string;
  url: string;
  expires_at: string;
  rereview?: boolean;
}

/** What a share code looks up to. */
export interface CodeLookup {
  code: string;
  meta: { slug: string; title: string; name: string; look: string; summary: string; triggers: string[] };
  skill_md: string;
  avatar_b64: string;
  from_user: string;
  expires_at: string;
  mine: boolean;
}

/** The backend's answer to a library submission or re-submission. */
export interface ShareReply {
  rereview?: boolean;
  recommended?: boolean;
  [key: string]: unknown;
}

export const skillList = () => invoke<PersonalSkill[]>('assistant_skill_list');
export const expertsSync = () => invoke<unknown>('assistant_experts_sync');
export const skillUsage = (slugs: string[]) => invoke<Record<string, string[]>>('assistant_skill_usage', { slugs });
export const skillReadMd = (slug: string) => invoke<string>('assistant_skill_read_md', { slug });
export const skillDistill = (prompt: string, model: string, threadId: string, update: string | null) =>
  invoke<PersonalSkill>('assistant_skill_distill', { prompt, model, threadId, update });
export const skillRefreshShared = (slug: string) => invoke<ShareReply>('assistant_skill_refresh_shared', { slug });
export const skillAvatar = (slug: string) => invoke<PersonalSkill>('assistant_skill_avatar', { slug });
export const skillRecast = (slug: string, prompt: string, model: string) => invoke<PersonalSkill>('assistant_skill_recast', { slug, prompt, model });
export const skillRename = (slug: string, name: string) => invoke<PersonalSkill>('assistant_skill_rename', { slug, name });
export const skillDelete = (slug: string) => invoke<unknown>('assistant_skill_delete', { slug });
export const skillShare = (slug: string) => invoke<ShareReply>('assistant_skill_share', { slug });
export const skillShareCode = (slug: string) => invoke<ShareCodeReply>('assistant_skill_share_code', { slug });
export const skillCodeRevoke = (code: string, slug: string) => invoke<unknown>('assistant_skill_code_revoke', { code, slug });
export const skillCodeLookup = (code: string) => invoke<CodeLookup>('assistant_skill_code_lookup', { code });
export const skillImport = (code: string) => invoke<PersonalSkill>('assistant_skill_import', { code });
export const saveDownload = (data: string, name: string) => invoke<string>('assistant_save_download', { data, name });
export { assistantOpenPath as openPath, assistantReadImage as readImage } from '../api.ts';

/** How far a distillation has got: the characters the model has written so far. */
export const onDistillProgress = (handler: EventHandler<{ thread_id?: unknown; chars?: unknown }>) =>
  listen<{ thread_id?: unknown; chars?: unknown }>('assistant-distill-progress', handler);
