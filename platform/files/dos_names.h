// The DOS rules for names: valid 8.3 names, VFAT-style short aliases for every other host name,
// upper-casing, and the wildcard match of find-first. Pure functions over text.
#pragma once
#include <cstdint>
#include "platform/limits.h"

// Upper-case a to z only (DOS leaves every other byte as it is).
inline char dos_upper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// 1 when c may appear in a DOS name: letters, digits and ! # $ % & ' ( ) - @ ^ _ ` { } ~.
int dos_name_char_allowed(unsigned char c);

// When host_name is a valid DOS name (base of 1 to 8 allowed characters, optionally a dot and an
// extension of 1 to 3), write it upper-cased into out and return 0; otherwise -1.
int dos_plain_name(const char* host_name, char out[DOS_NAME_CHARS + 1]);

// The parts an alias is built from: host_name upper-cased, spaces, leading dots and every dot
// but the last dropped, every other character DOS does not allow turned into '_'; then the first
// six characters of the base and the first three of the extension (empty when there is none).
struct dos_alias_parts {
    char base[7];
    char extension[4];
};
void dos_alias_parts_of(const char* host_name, dos_alias_parts* parts);

// The alias with number (1 and up): base characters, '~', the number, then a dot and the
// extension when there is one. The base gives up characters as the number grows, so the name
// part stays within 8.
void dos_alias_name(const dos_alias_parts* parts, int number, char out[DOS_NAME_CHARS + 1]);

// Turn a find-first pattern's name (such as "*.*" or "A?C.COM") into the 11-character form DOS
// matches with: base padded to 8, extension to 3, '*' filling its field with '?'. -1 when the
// pattern cannot be a DOS name pattern (a field too long).
int dos_pattern_form(const char* pattern, char form[11]);
// 1 when the DOS name (8.3 with its dot) matches the 11-character pattern form.
int dos_pattern_matches(const char form[11], const char* dos_name);
