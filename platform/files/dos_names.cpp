// DOS name rules: which host names are already DOS names, the short aliases of all others, and
// the wildcard match of find-first.
#include "platform/files/dos_names.h"

#include <cstdio>
#include <cstring>

namespace {

// The characters a DOS name may hold, as a table made once at compile time.
struct name_characters {
    uint8_t allowed[256];
    constexpr name_characters() : allowed()
    {
        // Both cases are marked because host names are tested before they are upper-cased; adding
        // 32 to an ASCII capital gives its small letter.
        for (int c = 'A'; c <= 'Z'; c++)
            allowed[c] = allowed[c + 32] = 1;
        for (int c = '0'; c <= '9'; c++)
            allowed[c] = 1;
        for (const char* p = "!#$%&'()-@^_`{}~"; *p; p++)
            allowed[uint8_t(*p)] = 1;
    }
};
constexpr name_characters name_character_table;

}  // namespace

// Taking an unsigned char keeps the index within the 256 entries, so callers cast first: a plain
// char may be negative for bytes above 127.
int dos_name_char_allowed(unsigned char c)
{
    return name_character_table.allowed[c];
}

// Everything is checked before out is written, so a refused name leaves it untouched. Case does
// not matter: "readme.txt" and "README.TXT" both give README.TXT.
int dos_plain_name(const char* host_name, char out[DOS_NAME_CHARS + 1])
{
    // extension stays -1 until a dot is seen and then counts the characters after it, so 0 at the
    // end means a trailing dot, which is refused.
    int base = 0, extension = -1, length = 0;
    for (const char* p = host_name; *p; p++, length++) {
        if (length >= DOS_NAME_CHARS)
            return -1;
        if (*p == '.') {
            if (extension >= 0)
                return -1;  // a second dot
            extension = 0;
            continue;
        }
        if (!dos_name_char_allowed((unsigned char)*p))
            return -1;
        if (extension >= 0)
            extension++;
        else
            base++;
    }
    if (base < 1 || base > 8 || extension == 0 || extension > 3)
        return -1;
    // Running up to and including length copies the terminating zero too.
    for (int i = 0; i <= length; i++)
        out[i] = dos_upper(host_name[i]);
    return 0;
}

void dos_alias_parts_of(const char* host_name, dos_alias_parts* parts)
{
    // Skip spaces and leading dots; the last dot left splits base from extension.
    const char* start = host_name;
    // This must come before the search for the last dot: ".profile" then gives base PROFIL and no
    // extension, not an empty base with extension PRO.
    while (*start == '.' || *start == ' ')
        start++;
    const char* last_dot = strrchr(start, '.');
    int base_length = 0, extension_length = 0;
    // For ".my file.tar.gz" the base becomes MYFILE and the extension GZ. Work is per byte, so a
    // multi-byte character gives one '_' for each of its bytes.
    for (const char* p = start; *p && (last_dot == nullptr || p < last_dot); p++) {
        if (*p == ' ' || *p == '.')
            continue;
        if (base_length < 6)
            parts->base[base_length++] =
                dos_name_char_allowed((unsigned char)*p) ? dos_upper(*p) : '_';
    }
    if (last_dot != nullptr) {
        for (const char* p = last_dot + 1; *p && extension_length < 3; p++) {
            if (*p == ' ')
                continue;
            parts->extension[extension_length++] =
                dos_name_char_allowed((unsigned char)*p) ? dos_upper(*p) : '_';
        }
    }
    parts->base[base_length] = 0;
    parts->extension[extension_length] = 0;
}

void dos_alias_name(const dos_alias_parts* parts, int number, char out[DOS_NAME_CHARS + 1])
{
    char tail[12];
    int tail_length = snprintf(tail, sizeof tail, "~%d", number < 1 ? 1 : number);
    // The tail takes its room first: base LONGNA with number 12 has the tail "~12", which leaves 5
    // characters and gives LONGN~12.
    int keep = int(strlen(parts->base));
    if (keep > 8 - tail_length)
        keep = 8 - tail_length < 0 ? 0 : 8 - tail_length;
    if (tail_length > 8)
        tail_length = 8;
    int at = 0;
    for (int i = 0; i < keep; i++)
        out[at++] = parts->base[i];
    for (int i = 0; i < tail_length; i++)
        out[at++] = tail[i];
    if (parts->extension[0]) {
        out[at++] = '.';
        for (int i = 0; parts->extension[i]; i++)
            out[at++] = parts->extension[i];
    }
    out[at] = 0;
}

// The form is padded with spaces and has no terminating zero. "A?C.COM" becomes "A?C", five
// spaces, "COM"; "*" alone leaves the extension blank, so it matches only names without one.
int dos_pattern_form(const char* pattern, char form[11])
{
    if (pattern == nullptr || *pattern == 0)
        return -1;
    memset(form, ' ', 11);
    const char* p = pattern;
    // Characters beyond a field's width are ignored, as DOS ignores them.
    for (int i = 0; *p && *p != '.'; p++) {
        if (*p == '*') {
            // Once the field is full, anything after the '*' in it has no effect: "A*B" gives the
            // same form as "A*".
            while (i < 8)
                form[i++] = '?';
        } else if (i < 8) {
            form[i++] = dos_upper(*p);
        }
    }
    if (*p == '.')
        p++;
    for (int i = 8; *p && *p != '.'; p++) {
        if (*p == '*') {
            while (i < 11)
                form[i++] = '?';
        } else if (i < 11) {
            form[i++] = dos_upper(*p);
        }
    }
    return 0;
}

// The name is compared without upper-casing, so it must already be upper-case like the form.
int dos_pattern_matches(const char form[11], const char* dos_name)
{
    if (memcmp(form, "???????????", 11) == 0)
        return 1;  // "*.*", as the walk lists: every name
    char name[11];
    memset(name, ' ', 11);
    const char* dot = strchr(dos_name, '.');
    int base_length = dot ? int(dot - dos_name) : int(strlen(dos_name));
    for (int i = 0; i < base_length && i < 8; i++)
        name[i] = dos_name[i];
    if (dot)
        for (int i = 0; dot[1 + i] && i < 3; i++)
            name[8 + i] = dot[1 + i];
    // '?' also accepts the padding, so "A?" matches both "A" and "AB", while a space in the form
    // requires the name to have ended there.
    for (int i = 0; i < 11; i++)
        if (form[i] != '?' && form[i] != name[i])
            return 0;
    return 1;
}
