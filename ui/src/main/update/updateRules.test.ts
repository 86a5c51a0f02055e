import { afterEach, describe, expect, it } from 'vitest';
import {
  isRevokingError,
  progressPercent,
  remainingSnooze,
  REMINDER_PREFIX,
  resetRemindersForTests,
  snoozedByEvent,
  snoozeVersion,
  updateErrorText,
} from './updateRules.ts';

describe('update error texts', () => {
  it.each([
    [new Error('install failed: UPDATE_OFFER_EXPIRED'), 'install', 'This update is no longer available or has changed. Check for updates again.'],
    [{ message: 'UPDATE_AUTHORIZATION_UNAVAILABLE: network' }, 'check', 'Update eligibility could not be confirmed. This update was stopped. Check again later.'],
    ['error sending request for url', 'check', 'Could not connect. Check your network and try again.'],
    [{ text: 'Operation TIMED OUT' }, 'install', 'Could not connect. Check your network and try again.'],
    ['invalid peer certificate', 'check', 'Could not connect. Check your network and try again.'],
    ['连接被重置', 'check', 'Could not connect. Check your network and try again.'],
    ['signature mismatch', 'install', 'Could not install the update. Try again later.'],
    [null, 'check', 'Could not check for updates. Try again later.'],
  ])('%s on %s', (error, operation, english) => {
    expect(updateErrorText(error, operation as 'check' | 'install', 'en')).toBe(english);
  });

  it('has Chinese texts and marks only expiry and authorisation as revoking', () => {
    expect(updateErrorText('x', 'check', 'zh')).toBe('检查更新失败，请稍后重试。');
    expect(updateErrorText('dns lookup', 'install', 'zh')).toBe('网络连接失败，请检查网络后重试。');
    expect(isRevokingError(new Error('UPDATE_OFFER_EXPIRED'))).toBe(true);
    expect(isRevokingError('network down')).toBe(false);
  });

  it('knows the percentage only with a positive total', () => {
    expect(progressPercent(50, 200)).toBe(25);
    expect(progressPercent(300, 200)).toBe(100);
    expect(progressPercent(5, null)).toBeNull();
    expect(progressPercent(5, 0)).toBeNull();
  });
});

describe('update snooze', () => {
  afterEach(() => {
    localStorage.clear();
    resetRemindersForTests();
  });

  it('lasts one day per version and survives in storage', () => {
    const now = 1_000_000;
    snoozeVersion('2.0.0', now);
    expect(JSON.parse(localStorage.getItem(`${REMINDER_PREFIX}2.0.0`) ?? '')).toEqual({ version: '2.0.0', until: now + 86_400_000 });
    expect(remainingSnooze('2.0.0', now + 1000)).toBe(86_399_000);
    expect(remainingSnooze('2.1.0', now)).toBe(0);
    resetRemindersForTests();
    expect(remainingSnooze('2.0.0', now + 86_400_000)).toBe(0);
    expect(remainingSnooze('2.0.0', now + 10)).toBe(86_399_990);
  });

  it('takes the longer of map and storage, clamps to a day and ignores unreadable entries', () => {
    localStorage.setItem(`${REMINDER_PREFIX}3.0.0`, JSON.stringify({ version: '3.0.0', until: 10 ** 12 }));
    expect(remainingSnooze('3.0.0', 0)).toBe(86_400_000);
    localStorage.setItem(`${REMINDER_PREFIX}3.0.1`, '{not json');
    localStorage.setItem(`${REMINDER_PREFIX}3.0.2`, JSON.stringify({ version: 'other', until: 10 ** 12 }));
    localStorage.setItem(`${REMINDER_PREFIX}3.0.3`, JSON.stringify({ version: '3.0.3', until: 'later' }));
    expect(['3.0.1', '3.0.2', '3.0.3'].map((version) => remainingSnooze(version, 0))).toEqual([0, 0, 0]);
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } } as unknown as Storage;
    snoozeVersion('4.0.0', 0, broken);
    expect(remainingSnooze('4.0.0', 1000, broken)).toBe(86_399_000);
  });

  it('reads the snoozed version from another window\'s storage event', () => {
    expect(snoozedByEvent({ key: `${REMINDER_PREFIX}2.0.0`, newValue: '{}' })).toBe('2.0.0');
    expect(snoozedByEvent({ key: 'velmora.other', newValue: '{}' })).toBeNull();
    expect(snoozedByEvent({ key: `${REMINDER_PREFIX}2.0.0`, newValue: null })).toBeNull();
  });
});
