// The shared client library is built with hidden symbols: only what carries
// VORO_API (its interface classes, functions and variables) is exported, so
// that its inner parts neither bind to nor take the place of a program's
// own functions of the same names.
#pragma once

#define VORO_API __attribute__((visibility("default")))
