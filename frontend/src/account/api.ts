// The account page's commands: the account, its e-mail, logging out, line cards, top-ups,
// membership and payment orders.
import { invoke } from '../lib/bridge.ts';

export interface LineCard {
  id: string;
  name: string;
  days?: number;
  points: number;
}

/** The parts of the `get_account` reply that the screens read so far. */
export interface AccountReply {
  cards?: LineCard[];
  points_per_yuan?: number;
  [key: string]: unknown;
}

export interface TopUpOrder {
  package?: string | null;
  yuan?: number | null;
  requestId: string;
  method?: string | null;
}

export interface PlanOrder {
  plan: string;
  requestId: string;
  method?: string | null;
}

export const getAccount = () => invoke<AccountReply>('get_account');
export const accountEmailStart = (email: string) => invoke('account_email_start', { email });
export const accountEmailVerify = (email: string, code: string) => invoke('account_email_verify', { email, code });
export const logout = () => invoke<null>('logout');
export const purchaseCard = (id: string) => invoke('purchase_card', { cardId: id });
export const payOptions = () => invoke('pay_options');
export const payCreate = (order: TopUpOrder) =>
  invoke('pay_create', {
    package: order.package ?? null,
    yuan: order.yuan ?? null,
    requestId: order.requestId,
    method: order.method ?? null,
  });
export const payOrder = (id: string) => invoke('pay_order', { id });
// No screen lists the orders yet; the command is the backend's.
export const payOrders = () => invoke('pay_orders');
export const membershipStatus = () => invoke('membership_status');
export const payCreatePlan = (order: PlanOrder) =>
  invoke('pay_create_plan', { plan: order.plan, requestId: order.requestId, method: order.method ?? null });
