import { describeWrappers } from '../../test/wrappers.ts';
import * as api from './api.ts';

describeWrappers('account commands', api, [
  ['importCode', () => api.importCode('abc'), 'import_code', { code: 'abc' }],
  ['getAccount', () => api.getAccount(), 'get_account', undefined],
  ['accountEmailStart', () => api.accountEmailStart('a@b.cn'), 'account_email_start', { email: 'a@b.cn' }],
  [
    'accountEmailVerify',
    () => api.accountEmailVerify('a@b.cn', '654321'),
    'account_email_verify',
    { email: 'a@b.cn', code: '654321' },
  ],
  ['logout', () => api.logout(), 'logout', undefined],
  ['purchaseCard', () => api.purchaseCard('month'), 'purchase_card', { cardId: 'month' }],
  ['payOptions', () => api.payOptions(), 'pay_options', undefined],
  [
    'payCreate with a package',
    () => api.payCreate({ package: 'p10', requestId: 'desk-00112233aabbccdd', method: 'alipay' }),
    'pay_create',
    { package: 'p10', yuan: null, requestId: 'desk-00112233aabbccdd', method: 'alipay' },
  ],
  [
    'payCreate with an amount and no method',
    () => api.payCreate({ yuan: 25, requestId: 'desk-00112233aabbccdd' }),
    'pay_create',
    { package: null, yuan: 25, requestId: 'desk-00112233aabbccdd', method: null },
  ],
  ['payOrder', () => api.payOrder('o-1'), 'pay_order', { id: 'o-1' }],
  ['payOrders', () => api.payOrders(), 'pay_orders', undefined],
  ['membershipStatus', () => api.membershipStatus(), 'membership_status', undefined],
  [
    'payCreatePlan',
    () => api.payCreatePlan({ plan: 'plus-month', requestId: 'desk-1', method: 'wechat' }),
    'pay_create_plan',
    { plan: 'plus-month', requestId: 'desk-1', method: 'wechat' },
  ],
  [
    'payCreatePlan without a method',
    () => api.payCreatePlan({ plan: 'plus-month', requestId: 'desk-1' }),
    'pay_create_plan',
    { plan: 'plus-month', requestId: 'desk-1', method: null },
  ],
]);
