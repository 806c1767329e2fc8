// DOS date and time from the host's local clock, or a fixed moment for tests.
#include "platform/dos/dos_clock.h"

#include "platform/dos/dos_interrupts.h"
#include "platform/host/host_posix.h"

namespace {

// Both getters answer from one shared switch: the stored pair while it is set, otherwise a
// separate host clock read for each call.
int fixed = 0;
dos_date fixed_date;
dos_time fixed_time;

}  // namespace

void dos_get_date(dos_date* date)
{
    // With break checking on, a pending Ctrl-C runs the 23h handler here, even for a null pointer;
    // the default handler ends the process.
    dos_service_entry(0);
    if (date == nullptr)
        return;
    if (fixed) {
        *date = fixed_date;
        return;
    }
    host_local_time now;
    host_get_local_time(&now);
    *date = {now.year, now.month, now.day, now.weekday};
}

void dos_get_time(dos_time* time)
{
    dos_service_entry(0);
    if (time == nullptr)
        return;
    if (fixed) {
        *time = fixed_time;
        return;
    }
    host_local_time now;
    host_get_local_time(&now);
    *time = {now.hour, now.minute, now.second};
}

void dos_clock_fix(const dos_date* date, const dos_time* time)
{
    // Either pointer being null returns both getters to the host clock.
    fixed = date != nullptr && time != nullptr;
    if (fixed) {
        fixed_date = *date;
        fixed_time = *time;
    }
}
