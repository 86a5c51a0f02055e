#pragma once

// The Windows numbers the hook logic works with, spelled out so that the
// logic builds without <windows.h> (its tests also run natively). Values are
// the system's own: a wrong one here is a wrong key on a user's desktop.

#include <cstdint>

namespace travik {

// Virtual-key codes.
namespace vk {
inline constexpr std::uint32_t left_button = 0x01;
inline constexpr std::uint32_t right_button = 0x02;
inline constexpr std::uint32_t middle_button = 0x04;
inline constexpr std::uint32_t x_button1 = 0x05;
inline constexpr std::uint32_t x_button2 = 0x06;
inline constexpr std::uint32_t backspace = 0x08;
inline constexpr std::uint32_t tab = 0x09;
inline constexpr std::uint32_t enter = 0x0D;
inline constexpr std::uint32_t shift = 0x10;
inline constexpr std::uint32_t control = 0x11;
inline constexpr std::uint32_t alt = 0x12;
inline constexpr std::uint32_t escape = 0x1B;
inline constexpr std::uint32_t space = 0x20;
inline constexpr std::uint32_t left = 0x25;
inline constexpr std::uint32_t up = 0x26;
inline constexpr std::uint32_t right = 0x27;
inline constexpr std::uint32_t down = 0x28;
inline constexpr std::uint32_t del = 0x2E;
inline constexpr std::uint32_t left_win = 0x5B;
inline constexpr std::uint32_t right_win = 0x5C;
inline constexpr std::uint32_t f5 = 0x74;
inline constexpr std::uint32_t f24 = 0x87;
inline constexpr std::uint32_t left_shift = 0xA0;
inline constexpr std::uint32_t right_shift = 0xA1;
inline constexpr std::uint32_t left_control = 0xA2;
inline constexpr std::uint32_t right_control = 0xA3;
inline constexpr std::uint32_t left_alt = 0xA4;
inline constexpr std::uint32_t right_alt = 0xA5;
inline constexpr std::uint32_t process_key = 0xE5;
// Unassigned by Windows: injecting it between an Alt or Win press and its
// release keeps the system from reading the release as a lone menu tap.
inline constexpr std::uint32_t menu_mask = 0xE8;
}  // namespace vk

// Window messages the hooks receive.
namespace msg {
inline constexpr std::uint32_t key_down = 0x0100;
inline constexpr std::uint32_t key_up = 0x0101;
inline constexpr std::uint32_t sys_key_down = 0x0104;
inline constexpr std::uint32_t sys_key_up = 0x0105;
inline constexpr std::uint32_t mouse_move = 0x0200;
inline constexpr std::uint32_t left_button_down = 0x0201;
inline constexpr std::uint32_t left_button_up = 0x0202;
inline constexpr std::uint32_t right_button_down = 0x0204;
inline constexpr std::uint32_t right_button_up = 0x0205;
inline constexpr std::uint32_t middle_button_down = 0x0207;
inline constexpr std::uint32_t middle_button_up = 0x0208;
inline constexpr std::uint32_t mouse_wheel = 0x020A;
inline constexpr std::uint32_t x_button_down = 0x020B;
inline constexpr std::uint32_t x_button_up = 0x020C;
inline constexpr std::uint32_t mouse_hwheel = 0x020E;
}  // namespace msg

// KBDLLHOOKSTRUCT.flags and MSLLHOOKSTRUCT.flags bits.
inline constexpr std::uint32_t kKeyFlagExtended = 0x01;  // LLKHF_EXTENDED
inline constexpr std::uint32_t kKeyFlagInjected = 0x10;  // LLKHF_INJECTED
inline constexpr std::uint32_t kKeyFlagAltDown = 0x20;   // LLKHF_ALTDOWN
inline constexpr std::uint32_t kMouseFlagInjected = 0x01;  // LLMHF_INJECTED
// KEYBDINPUT.dwFlags.
inline constexpr std::uint32_t kKeyEventKeyUp = 0x0002;  // KEYEVENTF_KEYUP
// GetAsyncKeyState: the key is down now.
inline constexpr std::uint16_t kKeyStateDown = 0x8000;

// Extra-information tags of injected input, so that our own hooks let our own
// events pass: travik's keystrokes (the menu mask) and the paste chord.
inline constexpr std::uint64_t kOwnKeyTag = 0x48544B59;
inline constexpr std::uint64_t kPasteChordTag = 0x564D5054;

// Private thread messages to the helper's main thread (WM_APP + n).
namespace thread_msg {
inline constexpr std::uint32_t typing_activity = 0x8002;
inline constexpr std::uint32_t typing_bits = 0x8003;
inline constexpr std::uint32_t desktop_switch = 0x8004;
inline constexpr std::uint32_t configuration_changed = 0x8005;
inline constexpr std::uint32_t hook_exception = 0x8006;
inline constexpr std::uint32_t state_changed = 0x8007;
}  // namespace thread_msg

// wParam of thread_msg::configuration_changed.
inline constexpr std::uint64_t kConfigurationShortcuts = 1;
inline constexpr std::uint64_t kConfigurationCapture = 2;

}  // namespace travik
