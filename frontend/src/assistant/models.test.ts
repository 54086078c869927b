import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeAgent, status } from '../../test/fake-agent.ts';
import {
  acceptPricing,
  costMilli,
  creditsToMilli,
  effortAfterSwitch,
  effortsFor,
  orderModels,
  saveModelList,
  savedModelList,
  saveUsageRecord,
  usageRecords,
  USAGE_CAP,
} from './models.ts';
import { AssistantStoreImpl } from './store/index.ts';

beforeEach(() => {
  localStorage.clear();
});

const PRICING = { markup: 1.2, models: { m: { input: 1, cached_input: 0.1, output: 2 } } };

describe('costs', () => {
  it('the example report costs 1970 thousandths', () => {
    expect(costMilli({ inputTokens: 1000, cachedInputTokens: 400, outputTokens: 500, totalTokens: 1500 }, 'm', PRICING)).toBe(1970);
  });

  it.each([
    [1.1, 1100],
    [0.07, 70],
    [1.968, 1970],
    [0.0001, 10],
    [2, 2000],
    [0, 0],
  ])('%f credits give %i thousandths', (credits, milli) => {
    expect(creditsToMilli(credits)).toBe(milli);
  });

  it('more cached than input tokens counts all input as cached', () => {
    // 1000 cached × 0.1 + 0 output = 100 / 1000 × 1.2 = 0.12 credits
    expect(costMilli({ inputTokens: 1000, cachedInputTokens: 5000, outputTokens: 0 }, 'm', PRICING)).toBe(120);
  });

  it('the default price serves unknown models; without a table or a price the cost is 0', () => {
    const withDefault = { ...PRICING, default_price: { input: 10, cached_input: 0, output: 0 } };
    expect(costMilli({ inputTokens: 100 }, 'other', withDefault)).toBe(1200);
    expect(costMilli({ inputTokens: 100 }, 'other', PRICING)).toBe(0);
    expect(costMilli({ inputTokens: 100 }, 'm', null)).toBe(0);
  });

  it.each([
    [{ markup: 1, models: {} }, true],
    [{ markup: '1', models: {} }, false],
    [{ markup: 1 }, false],
    [null, false],
  ])('price table %j accepted: %s', (table, ok) => {
    expect(acceptPricing(table) !== null).toBe(ok);
  });
});

describe('model order', () => {
  it('newer unlisted models lead, then the agent’s list in its order, then the rest', () => {
    expect(orderModels(['gpt-6-luna', 'gpt-6.1-sol', 'gpt-7-terra'], ['gpt-6.1-sol', 'gpt-6-luna'])).toEqual({
      models: ['gpt-7-terra', 'gpt-6.1-sol', 'gpt-6-luna'],
      featured: 3,
    });
  });

  it('auto-review ids and duplicates never show; the rest sorts by version, word and text', () => {
    const ids = ['gpt-5-auto-review', 'whisper-1', 'gpt-6-luna', 'gpt-6-sol', 'gpt-6', 'gpt-6.2-astra', 'gpt-6-luna', 'gpt-6-zeta', 'ada'];
    expect(orderModels(ids, ['gpt-6.2-astra', 'GPT-5-AUTO-REVIEW'])).toEqual({
      models: ['gpt-6.2-astra', 'gpt-6', 'gpt-6-sol', 'gpt-6-luna', 'gpt-6-zeta', 'ada', 'whisper-1'],
      featured: 1,
    });
  });

  it('without an agent list nothing is featured', () => {
    expect(orderModels(['gpt-6-luna', 'gpt-7'], [])).toEqual({ models: ['gpt-7', 'gpt-6-luna'], featured: 0 });
  });
});

describe('effort', () => {
  const options = { lh: ['low', 'high'], mh: ['medium', 'high'], x: ['xhigh'] };
  it.each([
    ['lh', 'medium', 'low'],
    ['lh', 'high', 'high'],
    ['mh', 'low', 'medium'],
    ['x', 'low', 'xhigh'],
    ['unlisted', 'high', 'high'],
  ])('switching to %s with effort %s gives %s', (model, effort, expected) => {
    expect(effortAfterSwitch(model, effort, options)).toBe(expected);
  });

  it('offers the model’s efforts, else the four defaults', () => {
    expect(effortsFor('lh', options)).toEqual(['low', 'high']);
    expect(effortsFor('none', options)).toEqual(['low', 'medium', 'high', 'xhigh']);
  });

  it('the store switches the effort with the model and keeps the effort in local storage', async () => {
    const agent = new FakeAgent();
    agent.on('model/list', () => ({
      data: [
        { id: 'gpt-6.1-sol', supportedReasoningEfforts: [{ reasoningEffort: 'low' }, { reasoningEffort: 'high' }] },
        { id: 'gpt-6-luna', supportedReasoningEfforts: [] },
      ],
    }));
    agent.fake.answer('assistant_list_models', ['gpt-6-luna', 'gpt-6.1-sol', 'gpt-7-terra']);
    const store = new AssistantStoreImpl();
    await store.init();
    // The lists load beside the start.
    await vi.waitFor(() => expect(store.get().models).toHaveLength(3));
    expect(store.get()).toMatchObject({ models: ['gpt-7-terra', 'gpt-6.1-sol', 'gpt-6-luna'], featuredModels: 3, effort: 'medium' });
    expect(store.get().effortOptions).toEqual({ 'gpt-6.1-sol': ['low', 'high'] });
    store.setModel('gpt-6.1-sol');
    expect(store.get().effort).toBe('low');
    store.setModel('gpt-6-luna');
    expect(store.get().effort).toBe('low');
    store.setEffort('high');
    expect(localStorage.getItem('virelo.assistant.effort')).toBe('high');
  });
});

describe('stored lists', () => {
  it('the saved model list serves only the base_url that gave it', async () => {
    saveModelList('http://old/v1', ['gpt-old']);
    expect(savedModelList('http://old/v1')).toEqual(['gpt-old']);
    expect(savedModelList('http://new/v1')).toEqual([]);
    const agent = new FakeAgent(status({ base_url: 'http://new/v1' }));
    agent.fake.fail('assistant_list_models', '获取模型列表失败：HTTP 503');
    const store = new AssistantStoreImpl();
    await store.init();
    expect(store.get().models).toEqual([]);
    expect(store.get().model).toBe('gpt-6.1-sol');
  });

  it('a corrupt stored list or usage map counts as absent', () => {
    localStorage.setItem('virelo.assistant.models', '{not json');
    localStorage.setItem('virelo.assistant.usage', '[1,2]');
    expect(savedModelList('x')).toEqual([]);
    expect(usageRecords()).toEqual({});
  });

  it(`usage records beyond ${USAGE_CAP} drop the oldest by at`, () => {
    const record = (at: number) => ({ milli: 10, model: 'm', durationMs: 1, requests: 1, tokens: 1, at });
    for (let i = 0; i < USAGE_CAP; i++) saveUsageRecord(`t${i}`, record(1000 + i));
    saveUsageRecord('late', record(5));
    saveUsageRecord('newest', record(9999));
    const kept = usageRecords();
    expect(Object.keys(kept)).toHaveLength(USAGE_CAP);
    expect(kept.newest).toBeDefined();
    expect(kept.late).toBeUndefined();
    expect(kept.t0).toBeUndefined();
    expect(kept.t1).toBeDefined();
  });
});
