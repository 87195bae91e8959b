// Which console input records end the key wait on Windows.
#pragma once

#include <windows.h>

// True for the press of a key that yields a character (a letter, a digit, Enter, Escape,
// Ctrl+C as the character 3, a character composed after a dead key, one typed with AltGr)
// or of a key that is a key of its own without one: an arrow, Home, End, Page Up, Page
// Down, Insert, Delete, keypad 5 without Num Lock, F1 to F24, and Escape from a console
// that sends it without its character.
// False for every other record: key releases; mouse, focus, menu and buffer-size events;
// Shift, Ctrl, Alt, AltGr, Caps Lock, Num Lock, Scroll Lock or a Windows key pressed
// alone; a dead key, which yields its character only with the next key.
bool input_record_ends_wait(const INPUT_RECORD& record);
