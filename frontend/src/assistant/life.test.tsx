import { render, waitFor } from '@testing-library/react';
import { StrictMode } from 'react';
import { beforeAll, describe, expect, it } from 'vitest';
import { FakeAgent } from '../../test/fake-agent.ts';
import { report, status as netStatus } from '../../test/status.ts';
import { MainApp } from '../app/MainApp.tsx';
import { AssistantProvider } from './context.tsx';
import { AssistantStoreImpl } from './store/index.ts';
import { workspaceModule } from '../app/workspaceModule.ts';

// The page fetches the workspace's file at its start; here it is in before the first test.
beforeAll(() => workspaceModule.load());

describe('the workspace runs the assistant store', () => {
  it('starts it on mount, starts it again on "assistant://config", and stops it on unmount', async () => {
    const agent = new FakeAgent();
    agent.fake.answer('get_status', netStatus()).answer('probe_reach', report('direct', ['baidu']));
    const store = new AssistantStoreImpl();
    const view = render(
      <AssistantProvider store={store}>
        <MainApp />
      </AssistantProvider>,
    );
    await waitFor(() => expect(agent.sent('thread/list')).toHaveLength(1));
    expect(document.querySelector('.workspace')).not.toBeNull();
    expect(store.get().phase).toBe('ready');
    expect(agent.fake.count('assistant_status')).toBe(1);
    expect(agent.fake.count('assistant_start')).toBe(1);

    await waitFor(() => expect(agent.fake.isListening('assistant://config')).toBe(true));
    agent.fake.emit('assistant://config');
    await waitFor(() => expect(agent.sent('thread/list')).toHaveLength(2));
    expect(agent.fake.count('assistant_status')).toBe(2);
    expect(agent.fake.count('assistant_start')).toBe(2);
    expect(store.get().phase).toBe('ready');

    const stopsBefore = agent.fake.count('assistant_stop');
    view.unmount();
    await waitFor(() => expect(agent.fake.count('assistant_stop')).toBe(stopsBefore + 1));
    expect(agent.fake.isListening('assistant://config')).toBe(false);
    expect(agent.fake.isListening('assistant://message')).toBe(false);
  });

  it('a mount, unmount and mount again (as StrictMode does) ends with one running agent', async () => {
    const agent = new FakeAgent();
    agent.fake.answer('get_status', netStatus()).answer('probe_reach', report('direct', ['baidu']));
    const store = new AssistantStoreImpl();
    render(
      <StrictMode>
        <AssistantProvider store={store}>
          <MainApp />
        </AssistantProvider>
      </StrictMode>,
    );
    await waitFor(() => expect(store.get().phase).toBe('ready'));
    await waitFor(() => expect(agent.sent('thread/list')).toHaveLength(1));
    expect(agent.fake.count('assistant_start')).toBe(1);
    expect(agent.sent('initialize')).toHaveLength(1);
  });
});
