// The variant table and the search that finds the first entry present in a region.
//
// The answer is the first entry in table order whose pattern find_pattern finds in the region.
// Ten separate Horspool searches over 8 KB cost too much per file, so the region is searched once
// for all ten patterns with a 2-gram filter, and only the few places that pass are checked
// byte by byte:
//
// - Every pattern is at least 14 bytes long. An occurrence at s covers the 2-grams that end at
//   s+1 .. s+13, which are 13 consecutive positions, and one of them is a multiple of 13. So the
//   filter reads only the 2-grams ending at positions 13, 26, 39, ... and never misses an
//   occurrence that lies wholly inside the region.
// - filter.gram_bits has one bit for each 2-gram that some pattern holds at an end position j
//   of 1 to 13. With about 130 of 65536 bits set, random bytes pass about once per region.
// - For a 2-gram that passes, filter.places lists every (entry, j) that holds it. Each one names
//   one candidate start s = position - j, and that start is compared with the whole pattern.
// - The smallest entry index confirmed wins. The pass stops early only when entry 0 is
//   confirmed, since no other entry can come before it.
#include <cstring>

#include "engine/engine.h"

variant_entry variant_table[VARIANT_COUNT] = {
    {"Pogue", 0, 14,
     {0xFC, 0xA5, 0xA5, 0x5F, 0x5E, 0xB8, 0xDA, 0xDA, 0xCD, 0x21, 0x80, 0xFC, 0xA5, 0x74}},
    {"Dedicated", 1, 16,
     {0xB1, 0x04, 0xD3, 0xE8, 0x8C, 0xC9, 0x03, 0xC1, 0x8E, 0xC0, 0xBA, 0x00, 0x01, 0xB9, 0x32,
      0x0B}},
    {"Groove", 0, 16,
     {0x8E, 0xD2, 0x8B, 0xE3, 0x8E, 0xD8, 0xB8, 0xA0, 0xFB, 0xCD, 0x21, 0x3D, 0xBF, 0x0A, 0x74,
      0x5F}},
    {"CoffeeShop", 0, 16,
     {0xE0, 0x3D, 0x0A, 0x03, 0x72, 0x6C, 0xB8, 0xDA, 0x33, 0xCD, 0x21, 0x80, 0xFC, 0xA5, 0x74,
      0x62}},
    {"MtE-Spawn", 1, 16,
     {0x72, 0x79, 0x5A, 0xB1, 0x04, 0xD3, 0xEA, 0x83, 0xEA, 0x10, 0x8C, 0xD9, 0x03, 0xCA, 0xBA,
      0x28}},
    {"Questo", 0, 16,
     {0xCD, 0x21, 0x54, 0x59, 0x2B, 0xCC, 0x83, 0xC1, 0x04, 0x51, 0xBA, 0x78, 0x02, 0xB1, 0x03,
      0xB4}},
    {"CryptoLab", 0, 16,
     {0xCD, 0x21, 0xB9, 0x01, 0x00, 0xBB, 0x00, 0x01, 0xCD, 0x26, 0x9D, 0x5A, 0x1F, 0xB8, 0x24,
      0x25}},
    {"Encroacher", 0, 16,
     {0xB4, 0x4E, 0xB9, 0x27, 0x00, 0xCD, 0x21, 0x72, 0x1B, 0xB4, 0x2F, 0xCD, 0x21, 0x8D, 0x57,
      0x1E}},
    {"MtE-plain", 0, 16,
     {0xFC, 0x1E, 0x52, 0x55, 0xE8, 0x26, 0x00, 0x8B, 0xDA, 0x95, 0x5A, 0x5E, 0x5D, 0x2B, 0xDF,
      0x53}},
    {"MtE-plain", 0, 16,
     {0x06, 0x1F, 0x83, 0xC1, 0x16, 0xF7, 0xD9, 0x80, 0xE1, 0xFE, 0x75, 0x02, 0x49, 0x49, 0x97,
      0xA3}},
};

namespace {

// Every pattern is at least this long; the filter's stride follows from it.
constexpr int SHORTEST_PATTERN = 14;
constexpr int STRIDE = SHORTEST_PATTERN - 1;
constexpr int MAX_PLACES = VARIANT_COUNT * STRIDE;

struct filter_place {
    uint16_t gram;  // pattern[j - 1] | pattern[j] << 8
    uint8_t entry;  // index into variant_table
    uint8_t end;    // j, 1 to 13
};

// Built from the patterns on first use and again after a wipe, so that it always describes the
// patterns as they are. Wiped with them.
struct variant_filter {
    uint64_t gram_bits[65536 / 64];
    filter_place places[MAX_PLACES];  // sorted by gram
    int place_count;
    int ready;
};
variant_filter filter;

inline uint16_t gram_at(const uint8_t* bytes, int end)
{
    return uint16_t(bytes[end - 1] | bytes[end] << 8);
}

void build_filter()
{
    memset(&filter, 0, sizeof filter);
    for (int e = 0; e < VARIANT_COUNT; e++) {
        for (int j = 1; j <= STRIDE; j++) {
            filter_place place = {gram_at(variant_table[e].pattern, j), uint8_t(e), uint8_t(j)};
            filter.gram_bits[place.gram >> 6] |= uint64_t(1) << (place.gram & 63);
            // Insertion keeps the places sorted by gram, entries in table order within one gram.
            int i = filter.place_count++;
            while (i > 0 && filter.places[i - 1].gram > place.gram) {
                filter.places[i] = filter.places[i - 1];
                i--;
            }
            filter.places[i] = place;
        }
    }
    filter.ready = 1;
}

// 1 when the 2-gram ending at position is held by some pattern.
inline uint64_t gram_passes(const uint8_t* buffer, int position)
{
    uint16_t gram = gram_at(buffer, position);
    return (filter.gram_bits[gram >> 6] >> (gram & 63)) & 1;
}

// Check every candidate start that the 2-gram ending at position names; returns the smallest
// confirmed entry below best, or best.
int confirm_places(const uint8_t* buffer, int count, int position, int com_file, int best)
{
    uint16_t gram = gram_at(buffer, position);
    int low = 0, high = filter.place_count;
    while (low < high) {
        int middle = (low + high) / 2;
        if (filter.places[middle].gram < gram)
            low = middle + 1;
        else
            high = middle;
    }
    for (int i = low; i < filter.place_count && filter.places[i].gram == gram; i++) {
        const filter_place& place = filter.places[i];
        const variant_entry& entry = variant_table[place.entry];
        if (place.entry >= best || (entry.com_only && !com_file))
            continue;
        int start = position - place.end;
        if (start < 0 || start + entry.length > count)
            continue;
        if (memcmp(buffer + start, entry.pattern, entry.length) == 0)
            best = place.entry;
    }
    return best;
}

}  // namespace

int is_com_file_name(const char* full_path)
{
    const char* name = strrchr(full_path, '\\');
    name = name ? name + 1 : full_path;
    const char* dot = strchr(name, '.');
    return dot && dot[1] == 'C';
}

int find_first_variant(const uint8_t* buffer, uint16_t count, int com_file)
{
    if (count <= 16)
        return -1;
    if (!filter.ready)
        build_filter();
    const int n = count;
    int best = VARIANT_COUNT;
    // Positions up to n - 1 only: the filter never reads past the count. Four samples are
    // tested together, since on most regions none of them passes.
    int position = STRIDE;
    for (; position + 3 * STRIDE < n; position += 4 * STRIDE) {
        if (!(gram_passes(buffer, position) | gram_passes(buffer, position + STRIDE) |
              gram_passes(buffer, position + 2 * STRIDE) |
              gram_passes(buffer, position + 3 * STRIDE)))
            continue;
        for (int sample = position; sample <= position + 3 * STRIDE; sample += STRIDE) {
            if (gram_passes(buffer, sample))
                best = confirm_places(buffer, n, sample, com_file, best);
            if (best == 0)
                return 0;
        }
    }
    for (; position < n; position += STRIDE) {
        if (gram_passes(buffer, position))
            best = confirm_places(buffer, n, position, com_file, best);
        if (best == 0)
            return 0;
    }
    return best < VARIANT_COUNT ? best : -1;
}

void wipe_engine_data()
{
    for (variant_entry& entry : variant_table)
        memset(entry.pattern, 0, sizeof entry.pattern);
    memset(&filter, 0, sizeof filter);  // ready = 0: a later search rebuilds from the zeros
    memset(scan.buffer, 0, sizeof scan.buffer);
}
