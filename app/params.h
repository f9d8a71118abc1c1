// Generic switch lookup over the captured arguments (_argv, _argc).
#pragma once

// The first argument that begins with `text` (case ignored), upper-cased in
// a static buffer; null when none does. Valid until the next call.
char* paramswitch(const char* text);
// The value after the switch in that argument (one separator ' ', '-', ':'
// or '=' skipped), in the same buffer; "" when no argument matches. Never null.
char* paramval(const char* text);
