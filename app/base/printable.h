// Text from outside shown on the console: a bundle's member names, the
// archive's own complaints about them, an echomail area's tag. A control
// byte in one (a carriage return, a line feed, a form feed, a backspace)
// would move the cursor, clear the screen or end the line, and so hide a
// fault line of the transcript or forge one; each is shown as '?'.
#pragma once

#include <string>
#include <string_view>

std::string printable(std::string_view text);
