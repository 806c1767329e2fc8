// DOS date and time (INT 21h functions 2Ah and 2Ch) from the host's local clock.
#pragma once

struct dos_date {
    int year;     // four digits
    int month;    // 1 to 12
    int day;      // 1 to 31
    int weekday;  // 0 = Sunday
};

struct dos_time {
    int hour;     // 0 to 23
    int minute;
    int second;
};

void dos_get_date(dos_date* date);
void dos_get_time(dos_time* time);

// Tests: answer with this fixed date and time instead of the host clock (nullptr: host clock).
void dos_clock_fix(const dos_date* date, const dos_time* time);
