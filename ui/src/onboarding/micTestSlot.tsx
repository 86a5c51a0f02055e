// The settings window's microphone test in the onboarding's first step on Windows, in its
// onboarding form, which speaks Chinese like the rest of the onboarding.

import type { ReactNode } from 'react';
import { MicTestPanel, type MicTestApi } from '../micTest/MicTestPanel.tsx';
import type { MicrophoneTestSlotProps } from './MicrophoneStep.tsx';

export function microphoneTestSlot(api: MicTestApi): (slot: MicrophoneTestSlotProps) => ReactNode {
  return (slot) => (
    <MicTestPanel
      api={api}
      language="zh"
      onboarding
      disabled={slot.disabled}
      deviceError={slot.deviceError}
      // The step only learns of a success; a new device or list starts a new panel instead.
      onReadyChange={(ready) => {
        if (ready) slot.onReady();
      }}
      onActiveChange={slot.onRecording}
      onOpenSettings={async () => slot.onOpenSystemSettings()}
    />
  );
}
