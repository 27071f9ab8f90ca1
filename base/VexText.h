#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Small text conversions shared by the link specification, the device command language, the console
// lines and the programs' options, so that each rule is written once.

// Two lower-case hexadecimal digits ("0a").
std::string VexHexByte(uint8_t b);

// The value of one hexadecimal digit of either case, or -1 for any other character.
int VexHexDigit(char c);

// A byte as the console shows one it cannot print: "\x0d".
std::string VexEscapedByte(uint8_t b);

// The text with every byte outside printable ASCII (0x20 to 0x7E) as "\xNN".
std::string VexPrintable(std::string_view text);

// The text as one line that moves no terminal: LF, CR and TAB as "\n", "\r" and "\t", a backslash as
// "\\", every other byte below 0x20 and DEL as "\xNN" ("\x1b"); all else (UTF-8 too) as it is. For text
// from a device or a file in a console line.
std::string VexEscapedText(std::string_view text);

// Whether text is well-formed UTF-8: no stray or missing continuation bytes, no over-long forms, no
// surrogates, nothing above U+10FFFF.
bool VexValidUtf8(std::string_view text);

// A whole decimal number of digits only, at most max. Empty text, any other character or a value above
// max fails and leaves value as it was; a long run of digits cannot wrap into a plausible number.
bool VexParseDecimal(std::string_view text, uint32_t max, uint32_t& value);

// An IPv4 address, given in network byte order, as dotted decimal ("127.0.0.1").
std::string VexIPv4Text(uint32_t networkOrder);
