import { describe, expect, it } from 'vitest';
import { menuModelLabel, priceMultiplier, shortModelLabel, sizeText, sliderEfforts } from './models.ts';

describe('model names', () => {
  it.each([
    ['gpt-6.1-sol', '6.1 Sol', 'GPT-6.1 Sol'],
    ['gpt-7', 'GPT-7', 'GPT-7'],
    ['GPT-5-codex-MAX', '5 Codex MAX', 'GPT-5 Codex MAX'],
    ['claude-x', 'claude-x', 'claude-x'],
  ])('%s reads %s and %s', (id, short, menu) => {
    expect(shortModelLabel(id)).toBe(short);
    expect(menuModelLabel(id)).toBe(menu);
  });

  it('weighs prices against the dearest model', () => {
    const one = { input: 1, cached_input: 0.1, output: 2 };
    expect(priceMultiplier({ markup: 1, models: { a: one } }, 'a')).toBe('1.00x');
    expect(priceMultiplier({ markup: 1, models: { a: one, b: { input: 2, cached_input: 0.2, output: 4 } } }, 'a')).toBe('0.50x');
    expect(priceMultiplier({ markup: 1, models: { a: one }, default_price: one }, 'zzz')).toBe('1.00x');
    expect(priceMultiplier({ markup: 1, models: { a: one } }, 'zzz')).toBeNull();
    expect(priceMultiplier(null, 'a')).toBeNull();
  });

  it('puts a missing current effort at the end of the slider', () => {
    expect(sliderEfforts(['low', 'high'], 'medium')).toEqual(['low', 'high', 'medium']);
    expect(sliderEfforts(['low', 'high'], 'low')).toEqual(['low', 'high']);
  });

  it.each([
    [512, '512 B'],
    [2048, '2 KB'],
    [3 * 1024 * 1024 + 200000, '3.2 MB'],
  ])('%d bytes read %s', (n, text) => {
    expect(sizeText(n)).toBe(text);
  });
});
