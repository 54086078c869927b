// The commands of the first screens: the e-mail login and the invitation code (importing an
// enrolment code is the account's, in account/api.ts).
import { invoke } from '../lib/bridge.ts';

export interface InviteChoice {
  code: string;
  source: string;
}

/** The reply of `invite_info`; `invite_bind` answers the same with `reward` added. */
export interface InviteInfo {
  code: string;
  link: string;
  invited?: number;
  bound?: { at?: string | number | null } | null;
  can_bind?: boolean;
  bind_deadline?: string | null;
  reward?: string[];
}

export const emailLoginStart = (email: string) => invoke('email_login_start', { email });
export const emailLoginVerify = (email: string, code: string, invite?: InviteChoice | null) =>
  invoke('email_login_verify', {
    email,
    code,
    invite: invite?.code ?? null,
    inviteSource: invite?.source ?? null,
  });
export const inviteCheck = (code: string) => invoke<boolean>('invite_check', { code });
export const inviteInfo = () => invoke<InviteInfo>('invite_info');
export const inviteBind = (code: string, source: string) => invoke<InviteInfo>('invite_bind', { code, source });
