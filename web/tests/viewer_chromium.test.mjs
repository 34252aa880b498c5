// The viewer as a person uses it, in Debian's Chromium: see harness/viewer_suite.mjs.
import { viewerSuite } from '../harness/viewer_suite.mjs';

viewerSuite('chromium');
