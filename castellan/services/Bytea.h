// Binary database columns as text: the escape form we put into SQL literals,
// and the decoder for what the database hands back.
#pragma once

#include <gsl/span>
#include <string>

// Replaces out with every byte as two backslashes and three octal digits, for
// use inside an E'...' literal (the database then sees one backslash per byte).
void ArrayToBytea(std::string& out, const unsigned char* bytes, int count);

// Decodes a bytea value as the database prints it into out, as libpq reads it;
// count receives the number of bytes written. Reads the escape form ("\\" is a
// backslash, "\ooo" a byte, a backslash before anything else is dropped) and
// the hex form ("\x" then two hex digits a byte), so keys read right whatever
// bytea_output is. A value that does not fit, or hex text that is not whole
// byte pairs, gives count 0.
void ByteaToArray(std::string text, gsl::span<unsigned char> out, int& count);
