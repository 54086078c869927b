import { describeWrappers } from '../../test/wrappers.ts';
import * as api from './api.ts';

describeWrappers('onboarding commands', api, [
  ['emailLoginStart', () => api.emailLoginStart('a@b.cn'), 'email_login_start', { email: 'a@b.cn' }],
  [
    'emailLoginVerify with an invite',
    () => api.emailLoginVerify('a@b.cn', '123456', { code: '234567', source: 'paste' }),
    'email_login_verify',
    { email: 'a@b.cn', code: '123456', invite: '234567', inviteSource: 'paste' },
  ],
  [
    'emailLoginVerify without an invite',
    () => api.emailLoginVerify('a@b.cn', '123456', null),
    'email_login_verify',
    { email: 'a@b.cn', code: '123456', invite: null, inviteSource: null },
  ],
  [
    'emailLoginVerify with the invite left out',
    () => api.emailLoginVerify('a@b.cn', '123456'),
    'email_login_verify',
    { email: 'a@b.cn', code: '123456', invite: null, inviteSource: null },
  ],
  ['inviteCheck', () => api.inviteCheck('234567'), 'invite_check', { code: '234567' }],
  ['inviteInfo', () => api.inviteInfo(), 'invite_info', undefined],
  ['inviteBind', () => api.inviteBind('234567', 'manual'), 'invite_bind', { code: '234567', source: 'manual' }],
]);
