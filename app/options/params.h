// Generic switch lookup over the captured arguments (_argv, _argc).
#pragma once

#include <span>

// The first argument that begins with `text` (case ignored), upper-cased in
// a static buffer; null when none does. Valid until the next call. A `text`
// beginning with "--" matches only an argument that is the text whole,
// alone or followed by '=' and a value.
char* paramswitch(const char* text);
// The value after the switch in that argument (one separator ' ', '-', ':'
// or '=' skipped), in the same buffer; "" when no argument matches. Never null.
char* paramval(const char* text);
// The value of a switch that names a file or directory, as given (case
// kept): "--dir=X" or "-dX" give X as paramval would, and a switch of
// `separate` standing alone ("-d X") takes the next argument, which is then
// never searched for switches itself. Null when no argument begins with
// `text`; "" when the value is missing.
const char* paramvalkept(const char* text);
// The first argument beginning with "--" that is none of the switches
// `known`, as given; null when every such argument is known. Each is named
// whole, case ignored; one that takes a value is named with '=' after it
// ("--wait=") and is then also known alone ("--dir", its value in the next
// argument), one without '=' only alone.
const char* unknown_switch(std::span<const char* const> known);
