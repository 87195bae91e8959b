/*
 * Checks input_record_ends_wait against a table of hand-built console records, each paired with
 * the answer expected for it. Small builders make the records: key fills a key event, press
 * narrows it to key-down events, and mouse_wheel and event make the other kinds. One test passes
 * each row to the function and compares the results. Nothing reads a real console and no state is
 * shared, so the rows are independent and their order does not matter.
 */
#include "bench/input_record.h"

#include <gtest/gtest.h>

namespace {

// A character of 0 stands for a key that yields none, and then the virtual key code alone decides
// the answer. The function under test reads neither the scan code, the repeat count nor the
// control state, so those values make a record realistic without affecting the result.
INPUT_RECORD key(BOOL down, WORD virtual_key, WORD scan_code, wchar_t character,
                 DWORD control_state = 0) {
    // The empty braces zero the record, so a field that is not set below holds 0 rather than
    // leftover stack contents.
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = down;
    record.Event.KeyEvent.wRepeatCount = 1;
    record.Event.KeyEvent.wVirtualKeyCode = virtual_key;
    record.Event.KeyEvent.wVirtualScanCode = scan_code;
    record.Event.KeyEvent.uChar.UnicodeChar = character;
    record.Event.KeyEvent.dwControlKeyState = control_state;
    return record;
}

// Releases go through key with FALSE instead, which lets a row differ from its press in bKeyDown
// alone.
INPUT_RECORD press(WORD virtual_key, WORD scan_code, wchar_t character, DWORD state = 0) {
    return key(TRUE, virtual_key, scan_code, character, state);
}

// The wheel turned once with the mouse at column 1: the record's fields, read as a key
// event's, would be the press of F9 (the wheel's step, 120, is F9's key code). Only the
// event type tells them apart.
INPUT_RECORD mouse_wheel() {
    INPUT_RECORD record{};
    record.EventType = MOUSE_EVENT;
    // The event structures share one union: X = 1 and Y = 0 occupy the four bytes of bKeyDown,
    // which would read as 1, a press.
    record.Event.MouseEvent.dwMousePosition = {1, 0};
    // The wheel's step belongs in the high word. 120 << 16 is 0x00780000, whose low half overlays
    // wRepeatCount as 0 and whose high half overlays wVirtualKeyCode as 0x78, VK_F9.
    record.Event.MouseEvent.dwButtonState = DWORD{WHEEL_DELTA} << 16;
    record.Event.MouseEvent.dwEventFlags = MOUSE_WHEELED;
    return record;
}

// A type without a case keeps a zeroed payload. The three payloads below would read as a nonzero
// bKeyDown with key code 0 and no character, so they give false even without the type check; the
// mouse wheel row is the one that depends on it.
INPUT_RECORD event(WORD type) {
    INPUT_RECORD record{};
    record.EventType = type;
    switch (type) {
        case FOCUS_EVENT:
            record.Event.FocusEvent.bSetFocus = TRUE;
            break;
        case MENU_EVENT:
            record.Event.MenuEvent.dwCommandId = 1;
            break;
        case WINDOW_BUFFER_SIZE_EVENT:
            // 120 columns and 30 rows overlay bKeyDown as 120 + 30 * 65536 = 1966200, which is
            // nonzero.
            record.Event.WindowBufferSizeEvent.dwSize = {120, 30};
            break;
    }
    return record;
}

// The same bits appear in rows with opposite answers: true with the character @, false for the
// Ctrl and Alt parts alone.
constexpr DWORD ALTGR = RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED;  // as Windows reports AltGr

// The F1 and F24 rows sit on both ends of the function key range, and Page Up and arrow down on
// both ends of the navigation range, so a bound moved inwards fails a row.
TEST(InputRecord, EndsTheWaitOnAKeyPressThatYieldsACharacterOrIsAKeyOfItsOwn) {
    const struct {
        const char* name;
        INPUT_RECORD record;
        bool ends_wait;
    } cases[] = {
        // Characters.
        {"letter", press('A', 0x1E, L'a'), true},
        {"capital letter", press('A', 0x1E, L'A', SHIFT_PRESSED), true},
        {"digit", press('1', 0x02, L'1'), true},
        {"blank", press(VK_SPACE, 0x39, L' '), true},
        {"Enter", press(VK_RETURN, 0x1C, L'\r'), true},
        {"Escape", press(VK_ESCAPE, 0x01, L'\x1b'), true},
        {"Backspace", press(VK_BACK, 0x0E, L'\b'), true},
        // Ctrl+C, which the wait's console mode delivers as a key: the character 3, with
        // either Ctrl, with Shift too, and from a terminal without a key code.
        {"Ctrl+C, the character 3", press('C', 0x2E, L'\x03', LEFT_CTRL_PRESSED), true},
        {"Ctrl+C with the right Ctrl", press('C', 0x2E, L'\x03', RIGHT_CTRL_PRESSED | ENHANCED_KEY),
         true},
        {"Ctrl+Shift+C", press('C', 0x2E, L'\x03', LEFT_CTRL_PRESSED | SHIFT_PRESSED), true},
        {"Ctrl+C from a terminal, without a key code", press(0, 0, L'\x03', LEFT_CTRL_PRESSED),
         true},
        {"Ctrl+C released", key(FALSE, 'C', 0x2E, L'\x03', LEFT_CTRL_PRESSED), false},
        {"Alt+x", press('X', 0x2D, L'x', LEFT_ALT_PRESSED), true},
        {"AltGr+Q, @ on a German keyboard", press('Q', 0x10, L'@', ALTGR), true},
        {"character composed after a dead key", press('E', 0x12, L'\u00e9'), true},
        {"character from a terminal, without a key code", press(0, 0, L'\u00e9'), true},
        // Keys of their own, without a character.
        {"arrow up", press(VK_UP, 0x48, 0, ENHANCED_KEY), true},
        {"arrow down", press(VK_DOWN, 0x50, 0, ENHANCED_KEY), true},
        {"arrow left on the keypad", press(VK_LEFT, 0x4B, 0), true},
        {"arrow right with Ctrl", press(VK_RIGHT, 0x4D, 0, ENHANCED_KEY | LEFT_CTRL_PRESSED), true},
        {"Home", press(VK_HOME, 0x47, 0, ENHANCED_KEY), true},
        {"End", press(VK_END, 0x4F, 0, ENHANCED_KEY), true},
        {"Page Up", press(VK_PRIOR, 0x49, 0, ENHANCED_KEY), true},
        {"Page Down", press(VK_NEXT, 0x51, 0, ENHANCED_KEY), true},
        {"Insert", press(VK_INSERT, 0x52, 0, ENHANCED_KEY), true},
        {"Delete", press(VK_DELETE, 0x53, 0, ENHANCED_KEY), true},
        {"keypad 5 without Num Lock", press(VK_CLEAR, 0x4C, 0), true},
        {"Escape as wine's console delivers it", press(VK_ESCAPE, 0x01, 0), true},
        {"F1", press(VK_F1, 0x3B, 0), true},
        {"F12", press(VK_F12, 0x58, 0), true},
        {"F24", press(VK_F24, 0x76, 0), true},
        {"Shift+F10", press(VK_F10, 0x44, 0, SHIFT_PRESSED), true},
        // Releases, also of keys whose press ends the wait.
        {"letter released", key(FALSE, 'A', 0x1E, L'a'), false},
        {"arrow released", key(FALSE, VK_UP, 0x48, 0, ENHANCED_KEY), false},
        {"F1 released", key(FALSE, VK_F1, 0x3B, 0), false},
        // Modifiers and locks pressed alone.
        {"Shift", press(VK_SHIFT, 0x2A, 0, SHIFT_PRESSED), false},
        {"right Shift", press(VK_SHIFT, 0x36, 0, SHIFT_PRESSED), false},
        {"Ctrl", press(VK_CONTROL, 0x1D, 0, LEFT_CTRL_PRESSED), false},
        {"right Ctrl", press(VK_CONTROL, 0x1D, 0, ENHANCED_KEY | RIGHT_CTRL_PRESSED), false},
        {"Alt", press(VK_MENU, 0x38, 0, LEFT_ALT_PRESSED), false},
        {"AltGr, its Ctrl part", press(VK_CONTROL, 0x1D, 0, ALTGR), false},
        {"AltGr, its Alt part", press(VK_MENU, 0x38, 0, ENHANCED_KEY | ALTGR), false},
        {"Caps Lock", press(VK_CAPITAL, 0x3A, 0, CAPSLOCK_ON), false},
        {"Num Lock", press(VK_NUMLOCK, 0x45, 0, ENHANCED_KEY | NUMLOCK_ON), false},
        {"Scroll Lock", press(VK_SCROLL, 0x46, 0, SCROLLLOCK_ON), false},
        {"Windows key", press(VK_LWIN, 0x5B, 0, ENHANCED_KEY), false},
        {"dead key, acute accent on a German keyboard", press(VK_OEM_6, 0x0D, 0), false},
        // Other events.
        {"mouse wheel", mouse_wheel(), false},
        {"focus", event(FOCUS_EVENT), false},
        {"menu", event(MENU_EVENT), false},
        {"buffer size", event(WINDOW_BUFFER_SIZE_EVENT), false},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every failing row, each by its name.
    for (const auto& c : cases) {
        EXPECT_EQ(input_record_ends_wait(c.record), c.ends_wait) << c.name;
    }
}

}  // namespace
