#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Standard error belongs to the user: every line on it starts with "murmurvane: ", says what
// happened and what the agent does about it, and is printable UTF-8. The libraries underneath
// (the speech recognizer, the audio library, ALSA under the sounds, Qt, the X server's errors)
// speak there only when the user asks for it (--verbose), each line marked with the library's
// name.
namespace mv::linux_platform {

// Whether the libraries' messages reach standard error. Off until set; read from any thread.
void setVerbose(bool on);
bool verbose();

// One line of the agent's: "murmurvane: " + text, made printable, written at once, so that the
// lines of several threads never mix.
void say(std::string_view text);

// A library's message: when verbose, each of its lines as "murmurvane: LIBRARY: line", made
// printable; nothing otherwise. Blank lines, and the spaces and tabs around a line, are dropped.
void relay(std::string_view library, std::string_view message);

// For a library that ends the process right after its message (a failed assertion, a fatal
// error): one line of the agent's whatever the verbosity, so the exit does not go unexplained.
void sayLibraryEndsAgent(std::string_view library);

// `text` with every byte that is not part of a printable character written as \xNN (upper-case
// hex): bytes of ill-formed UTF-8, the C0 and C1 controls and DEL (line breaks and tabs among
// them), and the characters that break lines or reorder text (U+061C, U+200E, U+200F, U+2028 to
// U+202E, U+2066 to U+2069), byte by byte. A result longer than `maxBytes` ends, at a character,
// in "…" within that length.
std::string printable(std::string_view text, size_t maxBytes = 1000);

}  // namespace mv::linux_platform
