import { describeWrappers } from '../../test/wrappers.ts';
import * as links from './links.ts';

describeWrappers('links', links, [['openUrl', () => links.openUrl('https://example.com/'), 'open_url', { url: 'https://example.com/' }]]);
