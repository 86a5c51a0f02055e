import { describe, expect, it } from 'vitest';
import type { PermissionState, PermissionStatus } from '../../facade/permissions.ts';
import { guideShown } from './PermissionGuide.tsx';
import type { PermissionIssue } from './usePermissions.ts';

const state = (microphone: [PermissionStatus, boolean], accessibility: [PermissionStatus, boolean] = ['granted', true]): PermissionState => ({
  microphone: { kind: 'microphone', status: microphone[0], required: microphone[1] },
  accessibility: { kind: 'accessibility', status: accessibility[0], required: accessibility[1] },
});

describe('the permission guide', () => {
  it('shows for an issue not granted, and for the microphone the state says is not required', () => {
    // The issue as "permissions:required" gives it: a kind and a status, nothing of required.
    const microphone: PermissionIssue = { kind: 'microphone', status: 'granted' };
    const cases: Array<[string, PermissionState | null, PermissionIssue | null, boolean]> = [
      ['no state yet', null, { kind: 'microphone', status: 'denied' }, false],
      ['no issue', state(['granted', false]), null, false],
      ['microphone denied', state(['denied', true]), { kind: 'microphone', status: 'denied' }, true],
      ['microphone granted, not required', state(['granted', false]), microphone, true],
      ['microphone granted and required', state(['granted', true]), microphone, false],
      ['accessibility granted, not required', state(['granted', true], ['granted', false]), { kind: 'accessibility', status: 'granted' }, false],
      ['accessibility not determined', state(['granted', true], ['not-determined', true]), { kind: 'accessibility', status: 'not-determined' }, true],
    ];
    for (const [name, given, issue, shown] of cases) expect(guideShown(given, issue), name).toBe(shown);
  });
});
