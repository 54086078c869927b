// A skill record as the skill list reports it, with its defaults filled.
import type { PersonalSkill } from '../src/assistant/experts/api.ts';
import { readSkills } from '../src/assistant/experts/model.ts';

export function skill(slug: string, over: Partial<PersonalSkill> = {}): PersonalSkill {
  return readSkills([{ slug, title: `${slug} 的方法`, path: `/h/skills/${slug}`, ...over }])[0]!;
}
