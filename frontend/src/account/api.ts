// The account's commands: importing an enrolment code, the account, its e-mail, logging out,
// line cards, top-ups, membership and payment orders.
import type { ProfileMeta } from '../connection/api.ts';
import { invoke } from '../lib/bridge.ts';

export const importCode = (code: string) => invoke<ProfileMeta>('import_code', { code });

export interface LineCard {
  id: string;
  name: string;
  days?: number;
  points: number;
}

export interface LineState {
  enabled?: boolean;
  active?: boolean;
  opened?: boolean;
  /** A date text, or null for a line without an end. */
  expires_at?: string | null;
  days_left?: number;
}

export interface AssistantQuota {
  enabled?: boolean;
  used?: number;
  /** 0: no limit. */
  limit?: number;
  resets_at?: string | null;
}

export interface LedgerEntry {
  id?: string | number;
  delta: number;
  kind?: string;
  note?: string | null;
  ts?: string | number | null;
}

export interface PlanPoints {
  remaining?: number;
  expires_at?: string | null;
}

/** The parts of the `get_account` (and `purchase_card`) reply that the screens read. */
export interface AccountReply {
  line?: LineState;
  assistant?: AssistantQuota;
  cards?: LineCard[];
  ledger?: LedgerEntry[];
  available?: number;
  balance?: number;
  plan_points?: PlanPoints;
  max_devices?: number;
  points_per_yuan?: number;
  /** Absent when unknown; empty or null when none is bound. */
  email?: string | null;
  [key: string]: unknown;
}

export interface PayMethod {
  id: string;
  name?: string;
}

export interface PayPackage {
  id: string;
  yuan: number;
  points: number;
  member_points?: number | null;
  bonus?: number;
}

export interface PayOptions {
  enabled?: boolean;
  message?: string | null;
  methods?: PayMethod[];
  packages?: PayPackage[];
  custom?: { min: number; max: number; points_per_yuan: number } | null;
  points_per_yuan?: number;
  member_discount?: number | null;
}

export type OrderStatus = 'pending' | 'paid' | 'failed' | 'closed';

export interface PayOrder {
  id: string;
  status: OrderStatus;
  expires_at?: string | null;
  amount?: number;
  qr?: string | null;
  method?: string | null;
  points?: number;
  balance?: number;
  plan?: { id: string; tier_name?: string } | null;
}

/** The replies of `pay_create`, `pay_create_plan` and `pay_order`. */
export interface OrderReply {
  order: PayOrder;
}

export type Period = 'month' | 'quarter' | 'year';

export interface PlanPreview {
  action?: string | null;
  expires_at?: string | null;
}

export interface MemberPlan {
  id: string;
  period: Period;
  months: number;
  price: number;
  monthly_price: number;
  direct_monthly?: number;
  save_percent?: number;
  points: number;
  preview?: PlanPreview | null;
}

export interface MemberTier {
  id: string;
  name: string;
  includes_line?: boolean;
  topup_discount?: number | null;
  plans: MemberPlan[];
}

export interface MembershipCurrent {
  active?: boolean;
  tier?: string | null;
  tier_name?: string | null;
  period?: string | null;
  expires_at?: string | null;
  days_left?: number;
}

export interface MembershipStatus {
  enabled?: boolean;
  purchasable?: boolean;
  message?: string | null;
  recommended?: string | null;
  tiers?: MemberTier[];
  current?: MembershipCurrent | null;
  plan_points?: PlanPoints;
}

export interface EmailVerifyReply {
  account?: AccountReply;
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
export const accountEmailVerify = (email: string, code: string) =>
  invoke<EmailVerifyReply | null>('account_email_verify', { email, code });
export const logout = () => invoke<null>('logout');
export const purchaseCard = (id: string) => invoke<AccountReply>('purchase_card', { cardId: id });
export const payOptions = () => invoke<PayOptions>('pay_options');
export const payCreate = (order: TopUpOrder) =>
  invoke<OrderReply>('pay_create', {
    package: order.package ?? null,
    yuan: order.yuan ?? null,
    requestId: order.requestId,
    method: order.method ?? null,
  });
export const payOrder = (id: string) => invoke<OrderReply>('pay_order', { id });
// No screen lists the orders yet; the command is the backend's.
export const payOrders = () => invoke('pay_orders');
export const membershipStatus = () => invoke<MembershipStatus>('membership_status');
export const payCreatePlan = (order: PlanOrder) =>
  invoke<OrderReply>('pay_create_plan', { plan: order.plan, requestId: order.requestId, method: order.method ?? null });
