// What the programs share and the library has no business with: their command-line helpers
// (the usage error's two lines, whole numbers read strictly) and the one JSON writer their
// reports use. It is linked into each program; it defines no symbol of the library.
#pragma once

#include <getopt.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace kovrin_programs {

// The version of the programs' JSON records ("version" in each): one more whenever a key
// changes its meaning or goes; keys that are added leave it as it is.
const int JSON_FORMAT_VERSION = 1;

// The exit status of a bad command line in every program.
const int EXIT_USAGE = 2;

// Writes "<program>: <what>: '<text>'" (or "<program>: <what>" when text is null) and
// "Try '<program> --help' for more information." to err; returns status.
int usageError(FILE* err, const char* program, const char* what, const char* text,
               int status = EXIT_USAGE);

// Reads text as a whole decimal number from low to high: digits only (no sign, space, prefix
// or trailing byte), no overflow. Sets *value and returns true, or leaves it and returns false.
bool parseWhole(const char* text, long long low, long long high, long long* value);
// The same for a long.
bool parseWhole(const char* text, long low, long high, long* value);

// Reads text as a decimal number from low to high ("0.2", "1", ".5"): digits and a point
// only (no sign, space, exponent or hex), finite. Sets *value and returns true, or leaves it
// and returns false.
bool parseDecimal(const char* text, double low, double high, double* value);

// Reads text as a duration in seconds from low to high: a decimal number as parseDecimal
// reads it, in seconds or followed by one unit: us, ms, s, m (minutes) or h ("100ms", "2s",
// "1.5m"). Sets *seconds and returns true, or leaves it and returns false.
bool parseDuration(const char* text, double low, double high, double* seconds);

// Writes s to out as a JSON string in quotes: quote and backslash escaped, control bytes and
// DEL as \u00XX, valid UTF-8 as it is, every other byte as \ufffd.
void writeJsonString(FILE* out, const char* s);

// Writes value to out with the printf format (one double conversion), or null when it is not
// finite (JSON has no inf or nan).
void writeJsonNumber(FILE* out, double value, const char* format);

// One getopt_long table of a program: its long options (ending in an entry of zeros) and its
// short-option string (a leading ':' and the ':' after a letter are not options).
struct OptionTable {
    const struct option* longOptions;
    const char* shortOptions;
};

// The hidden option --completion-words, from which the build writes each program's bash
// completion: when it is argv's only argument, writes the words of tables to out, one a line
// ("-x" for each short option, then "--name" for each long one, each word once), and returns
// true; otherwise writes nothing and returns false.
bool printCompletionWords(int argc, char** argv, const std::vector<OptionTable>& tables, FILE* out);

// Reads a configuration file whole into *text, as the key files are read: only a regular file
// (a symbolic link is followed to it), opened without waiting, so that a FIFO, a device or a
// socket is refused and never read, and of at most maxBytes (one that grows past it while it
// is read is refused too). Its text, *error cleared; or "" with *error as "<path>: <reason>".
std::string readConfigFile(const char* path, size_t maxBytes, std::string* error);

// The name a program's series carry as their "source" label unless told another: the host
// name (gethostname), "localhost" when the system gives none.
std::string defaultSourceName();
// Whether name can be a source: 1 to 255 bytes of printable ASCII other than space, so that
// it reads the same in a label, a file and a log line. *error names the mistake otherwise.
bool validSourceName(const char* name, std::string* error);

}  // namespace kovrin_programs
